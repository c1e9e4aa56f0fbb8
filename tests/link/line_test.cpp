// The line protocol: bit handshakes, clock waits and the start handshake,
// against the simulated peer and against exact status sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/line.h"
#include "link_fixture.h"
#include "sim/doubles/doubles.h"

namespace tov::test {
namespace {

using Statuses = std::vector<std::uint8_t>;

// Gives `count` copies of `value`, then the statuses in `then`: repeat(0x20, 9999, {0x00}) is a
// list of 10000 whose last entry alone has the clock low.
Statuses repeat(std::uint8_t value, std::size_t count, Statuses then = {}) {
    Statuses out(count, value);
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

// Inside these tests the fixture's name hides the class under test, so the real one is written
// tov::Line. line() is the cable's own line until play puts a scripted one in its place.
class Line : public LinkTest {
protected:
    // Puts a port that plays `statuses` (then `after`) in place of the cable;
    // its writes go to the same trace as the clock's delays.
    sim::ScriptedPort& play(Statuses statuses, std::uint8_t after = 0) {
        // A second play destroys the earlier port while the Line built on it still exists, so
        // nothing may drive line() until use_line has switched to the new one.
        port_ = std::make_unique<sim::ScriptedPort>(sim.trace, std::move(statuses), after);
        played_ = std::make_unique<tov::Line>(*port_, sim.clock);
        use_line(*played_);
        return *port_;
    }

    // Starts a frame towards the peer and returns the trace position after it.
    std::size_t start_frame_to_peer(std::size_t bytes) {
        sim.cable.queue_receive_raw(bytes);
        // EXPECT and not ASSERT, because an ASSERT can only stand in a function that returns void.
        EXPECT_TRUE(send_start(line()));
        return sim.trace.events().size();
    }

    // Declared before played_, and so destroyed after it: the Line goes before the port it was
    // built on.
    std::unique_ptr<sim::ScriptedPort> port_;
    std::unique_ptr<tov::Line> played_;
};

TEST_F(Line, InitPortPulsesTheControlRegisterBeforeAnyDataWrite) {
    init_port(line());
    // In the trace text C is a write to the control register and D one to the data register, with
    // the value in hex. Comparing the whole text also proves that no data write slipped in.
    EXPECT_EQ(sim.trace.text(), "C0C delay50 C08");
    EXPECT_EQ(sim.cable.control(), 0x08);
}

TEST_F(Line, SendByteA5WritesEachBitWithItsClockAndADelay) {
    std::size_t first = start_frame_to_peer(1);
    EXPECT_TRUE(send_byte(line(), 0xA5));
    // 0xA5 is 10100101: a 1 goes out as D03 and a 0 as D02, and each is followed by D00 and a
    // delay once the peer has answered.
    EXPECT_EQ(sim.trace.text(first),
              "D03 D00 delay0 D02 D00 delay0 D03 D00 delay0 D02 D00 delay0 "
              "D02 D00 delay0 D03 D00 delay0 D02 D00 delay0 D03 D00 delay0");
    let_peer_finish();
    ASSERT_EQ(sim.cable.received().size(), 1u);
    EXPECT_EQ(sim.cable.received()[0], sim::Bytes{0xA5});
}

TEST_F(Line, SendByteSendsTheLowByteOnly) {
    struct Case {
        std::uint16_t value;
        std::uint8_t on_wire;
    };
    // The upper byte must not leak into the bits: 0xFF00 has ones only there and arrives as 0x00.
    // The cases share one cable, so each looks at the last frame received.
    for (Case c : {Case{0x1A5, 0xA5}, Case{0xFF00, 0x00}, Case{0x80FF, 0xFF}}) {
        SCOPED_TRACE(c.value);
        sim.cable.queue_receive_raw(1);
        ASSERT_TRUE(send_start(line()));
        EXPECT_TRUE(send_byte(line(), c.value));
        let_peer_finish();
        ASSERT_FALSE(sim.cable.received().empty());
        EXPECT_EQ(sim.cable.received().back(), sim::Bytes{c.on_wire});
    }
}

TEST_F(Line, PeerThatMissesTheFourthBitEndsTheByteAfterOneWait) {
    std::size_t first = start_frame_to_peer(1);
    // The index counts from zero, so 3 is the fourth bit.
    sim.cable.drop_ack(3);
    EXPECT_FALSE(send_byte(line(), 0xA5));
    // Bits 1, 0, 1 go through; the fourth (0) is written, then dropped after
    // the wait; no delay follows it and no further bit is sent.
    EXPECT_EQ(sim.trace.text(first), "D03 D00 delay0 D02 D00 delay0 D03 D00 delay0 D02 D00");
    const auto& events = sim.trace.events();
    // at_op numbers the port operations. With the bit written at operation k and 10000 reads after
    // it, the write that drops the clock is operation k + 10001; subtracting k and 1 leaves the
    // reads.
    std::uint64_t reads_in_wait = events.back().at_op - events[events.size() - 2].at_op - 1;
    EXPECT_EQ(reads_in_wait, POLL_LIMIT);
    EXPECT_EQ(sim.cable.faults().dropped_acks, 1u);
}

TEST_F(Line, EachClockWaitTimesOutAfterExactlyPollLimitReads) {
    struct Case {
        const char* name;
        bool (*operation)(tov::Line&);
        Statuses statuses;
        // The status that every read gets once `statuses` has run out; with an empty list it holds
        // from the first read.
        std::uint8_t after;
        bool done;
        // The exact count shows where the time went. An unanswered send_start takes 10001: one
        // read finds the peer's clock low, then 10000 wait for it to rise. A receive_byte whose
        // clock never drops takes 10002: one read sees the clock, one takes the data bit, and
        // 10000 wait for the drop.
        std::uint64_t reads;
        const char* trace;
    };
    // 0x20 is the peer's clock and 0x08 its data. 0xF7 and 0xDF set the bits around one of them,
    // so a wait that looked at more than the clock bit would end early.
    const Case cases[] = {
        {"low: clock stays high", await_clock_low, {}, 0x20, false, 10000, ""},
        {"low: unused bits ignored", await_clock_low, {}, 0xF7, false, 10000, ""},
        {"low: the last allowed read", await_clock_low, repeat(0x20, 9999, {0x00}), 0x20, true, 10000, ""},
        {"high: clock stays low", await_clock_high, {}, 0x00, false, 10000, ""},
        {"high: every other bit set", await_clock_high, {}, 0xDF, false, 10000, ""},
        {"high: one read too late", await_clock_high, repeat(0x00, 10000, {0x20}), 0x00, false, 10000, ""},
        {"send_start: peer never answers", send_start, {}, 0x00, false, 10001, "D02 D00"},
        {"send_start: peer clock stuck high", send_start, {}, 0x20, false, 10000, ""},
        {"send_byte: peer clock stuck high", [](tov::Line& l) { return send_byte(l, 0xA5); }, {}, 0x20, false, 10000, ""},
        {"send_byte: first bit unanswered", [](tov::Line& l) { return send_byte(l, 0xA5); }, {}, 0x00, false, 10001, "D03 D00"},
        {"receive_byte: no clock", receive_byte, {}, 0x00, false, 10000, ""},
        {"receive_byte: clock never drops", receive_byte, {}, 0x20, false, 10002, "D02 D00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted ports all write to the fixture's one trace, so the last case's writes must
        // go first.
        sim.trace.clear();
        sim::ScriptedPort& port = play(c.statuses, c.after);
        EXPECT_EQ(c.operation(line()), c.done);
        EXPECT_EQ(port.status_reads(), c.reads);
        EXPECT_EQ(sim.trace.text(), c.trace);
    }
}

TEST_F(Line, ReceiveByteTakesEachBitFromAFreshReadAfterTheClock) {
    // For each bit the read that ends the clock wait shows the opposite data
    // level; only the read after it has the bit.
    Statuses statuses;
    // A 1 plays as 0x20, 0x28, 0x00: clock up with data low, data high, clock down. Taking the bit
    // from the first read would give the complement, 0xAA, in place of 0x55.
    for (int bit : {0, 1, 0, 1, 0, 1, 0, 1}) {
        statuses.push_back(bit ? 0x20 : 0x28);
        statuses.push_back(bit ? 0x28 : 0x20);
        statuses.push_back(0x00);
    }
    play(statuses);
    EXPECT_TRUE(receive_byte(line()));
    EXPECT_EQ(line().rx_byte, 0x55);
    // Eight pairs of 2 and 0: the PC raises and drops its clock once for each bit.
    EXPECT_EQ(sim.trace.data_writes(), repeat(0x02, 1, {0x00, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0}));
}

TEST_F(Line, ReceiveByteFromThePeer) {
    sim.cable.queue_send_raw({0x55, 0xC3});
    ASSERT_TRUE(await_start(line()));
    EXPECT_TRUE(receive_byte(line()));
    EXPECT_EQ(line().rx_byte, 0x55);
    // One start handshake covers the whole frame; rx_byte holds just the latest byte, so it is
    // checked between the calls.
    EXPECT_TRUE(receive_byte(line()));
    EXPECT_EQ(line().rx_byte, 0xC3);
}

TEST_F(Line, ListenPolls) {
    struct Case {
        const char* name;
        bool start_seen_before;
        // Must be used up exactly. A poll that finds a request (clock high, data low) on its first
        // read stops there; otherwise it reads a second time to see whether both lines are low.
        // The first case thus takes 1 + 1 + 2 statuses.
        Statuses statuses;
        std::vector<bool> results;
        Statuses writes;
        bool start_seen_after;
    };
    const Case cases[] = {
        {"request, request, both low", false, {0x20, 0x20, 0x00, 0x00}, {false, false, true}, {2, 2, 0}, false},
        {"idle", false, {0x00, 0x00, 0x00, 0x00}, {false, false}, {0, 0}, false},
        {"both high", false, {0x28, 0x28, 0x28, 0x28}, {false, false}, {}, false},
        {"both high after an answer", true, {0x28, 0x28}, {false}, {}, true},
        {"data alone", false, {0x08, 0x08}, {false}, {}, false},
        {"data alone after an answer", true, {0x08, 0x08}, {false}, {}, true},
        {"unused bits ignored", false, {0xF7, 0xD7, 0xD7}, {false, true}, {2, 0}, false},
        {"request appears on the second read", false, {0x00, 0x20}, {false}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.trace.clear();
        sim::ScriptedPort& port = play(c.statuses);
        // Set after play, which has just made line() a new Line.
        line().start_seen = c.start_seen_before;
        std::vector<bool> results;
        for (std::size_t i = 0; i < c.results.size(); ++i) results.push_back(listen_for_start(line()));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(sim.trace.data_writes(), c.writes);
        EXPECT_EQ(line().start_seen, c.start_seen_after);
        EXPECT_EQ(port.statuses_left(), 0u);
    }
}

TEST_F(Line, StartAnsweredInTheLastPollCompletesInTheNextWindow) {
    // 29 polls see both peer lines high, the 30th a start request; the next
    // window's first poll sees both lines low.
    Statuses statuses = repeat(0x28, 2 * 29, {0x20, 0x00, 0x00});
    // The first window takes 58 reads for its 29 polls and one for the request; the two zeros left
    // over are for the second window's poll.
    sim::ScriptedPort& port = play(statuses);
    EXPECT_FALSE(await_start(line()));
    EXPECT_EQ(sim.trace.data_writes(), Statuses{0x02});  // the PC clock is left high
    EXPECT_TRUE(line().start_seen);
    // Both lines low completes a start only when a request was answered before. Were start_seen
    // cleared between windows, this poll would take the line for idle and the start would be lost.
    EXPECT_TRUE(await_start(line()));
    EXPECT_EQ(sim.trace.data_writes(), (Statuses{0x02, 0x00}));
    EXPECT_FALSE(line().start_seen);
    EXPECT_EQ(port.statuses_left(), 0u);
}

TEST_F(Line, WindowWithoutAStartIsThirtyPolls) {
    // Data high alone is neither a request nor both lines low, so each of the 30 polls needs both
    // its reads: 60 in all.
    sim::ScriptedPort& port = play({}, 0x08);
    EXPECT_FALSE(await_start(line()));
    EXPECT_EQ(port.status_reads(), 2u * START_POLLS);
}

}  // namespace
}  // namespace tov::test
