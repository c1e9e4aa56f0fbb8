// The clock, console and trace that tests put in place of the host.
#include <gtest/gtest.h>

#include "host/pure/cp866.h"
#include "sim/cable.h"
#include "sim/doubles/doubles.h"
#include "sim/trace.h"

namespace tov::sim {
namespace {

TEST(SimClock, TimePassesWithDelaysAndPortOperations) {
    Trace trace;
    // The cable and the clock share one trace. The cable counts its operations there and the clock
    // reads that count, so port traffic moves the time although the two objects never meet.
    Cable cable(trace);
    SimClock clock(trace);
    const std::int32_t start = clock.seconds();
    EXPECT_EQ(clock.time_of_day().hours, 9);
    EXPECT_EQ(clock.time_of_day().minutes, 5);
    EXPECT_EQ(clock.time_of_day().seconds, 7);

    clock.delay_ms(1500);
    for (int i = 0; i < 600'000; ++i) cable.read_status();  // 0.6 s at 1 µs each
    EXPECT_EQ(clock.elapsed_us(), 2'100'000u);
    EXPECT_EQ(clock.seconds() - start, 2);
    EXPECT_EQ(clock.time_of_day().seconds, 9);

    // The price applies to operations already made, since the clock works out their time when
    // asked: 1.5 s of delay plus 600,000 reads at 10 µs is 7.5 s, and seconds() gives 7.
    clock.set_port_op_ns(10'000);  // a slower port: the same operations take 6 s
    EXPECT_EQ(clock.seconds() - start, 7);
    // Status reads leave no event. They show only in the count of port operations, so the delay
    // stands alone in the text.
    EXPECT_EQ(trace.text(), "delay1500");
}

TEST(SimClock, TimeOfDayIsSettableAndWrapsAtMidnight) {
    SimClock clock;
    clock.set_time_of_day(23, 59, 58);
    // 23:59:58 is second 86,398 of the day. Three more make 86,401, one past the 86,400 of a full
    // day.
    clock.advance_ms(3000);
    host::TimeOfDay t = clock.time_of_day();
    EXPECT_EQ(t.hours * 3600 + t.minutes * 60 + t.seconds, 1);
}

TEST(SimConsole, RecordsBytesAndPlaysQueuedKeys) {
    SimConsole console;
    const char* text = "\n09:05:07 не отвечает"_cp866;
    console.write(text, std::char_traits<char>::length(text));
    console.clear_screen();
    EXPECT_EQ(console.output(), text);
    EXPECT_EQ(console.output_utf8(), "\n09:05:07 не отвечает");
    EXPECT_EQ(console.clears(), 1);

    EXPECT_FALSE(console.key_waiting());
    console.press("a ");
    ASSERT_TRUE(console.key_waiting());
    EXPECT_TRUE(console.key_waiting()) << "asking again keeps the key";
    EXPECT_EQ(console.read_key(), 'a');
    ASSERT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(), ' ');
    EXPECT_FALSE(console.key_waiting());

    int tests_seen = 0;
    // The hook runs inside key_waiting before the queue is looked at, so the key pressed on the
    // third test is found by that same test.
    console.on_key_test([&](SimConsole& c) {
        if (++tests_seen == 3) c.press(' ');
    });
    EXPECT_FALSE(console.key_waiting());
    EXPECT_FALSE(console.key_waiting());
    EXPECT_TRUE(console.key_waiting());
    // Five tests before the hook was set and three after it.
    EXPECT_EQ(console.key_tests(), 8u);
}

// The same contract as the Linux console's, so that a core that reads a key
// it did not look for fails against the double as it would on Linux.
TEST(SimConsole, AKeyReadWithoutOneFoundIsABrokenContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SimConsole console;
    const char* const broken = "tov: read_key with no key that key_waiting found\n$";
    EXPECT_DEATH(console.read_key(), broken) << "nothing queued";
    console.press("xy");
    // The read dies in a child process, so the queue here keeps both keys and 'x' is still the
    // first one below.
    EXPECT_DEATH(console.read_key(), broken) << "queued, but nobody looked";
    ASSERT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(), 'x');
    EXPECT_DEATH(console.read_key(), broken) << "a second key read on one look";
    ASSERT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(), 'y');
}

TEST(Trace, KeepsEventsUpToItsCapacityAndCountsTheRest) {
    Trace trace;
    trace.set_capacity(2);
    ScriptedPort port(trace, {0x20}, 0x08);
    port.write_control(0x0C);
    port.write_data(0x02);
    port.write_data(0x00);
    EXPECT_EQ(port.read_status(), 0x20);
    EXPECT_EQ(port.read_status(), 0x08);
    EXPECT_EQ(trace.text(), "C0C D02");
    // Of three writes the third finds the trace full. The two reads are not events, so they are
    // not dropped, but they do count among the five port operations.
    EXPECT_EQ(trace.dropped(), 1u);
    EXPECT_EQ(trace.port_ops(), 5u);
    EXPECT_EQ(trace.events()[1], (Trace::Event{1, 0x02, Trace::Kind::data}));
}

}  // namespace
}  // namespace tov::sim
