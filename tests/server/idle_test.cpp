// The idle main loop: when it rests, for how long, and how soon a request
// that comes meanwhile is answered. Time is the simulated clock's: 1 µs per
// port operation plus the rests asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "protocol/codes.h"
#include "server/program.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

// The rests that follow each turn, from the port operations done at each
// turn's key test. A rest anywhere but right after a key test is counted in
// `misplaced`.
struct Rests {
    std::vector<std::size_t> after_turn;
    std::size_t misplaced = 0;
};

Rests rests_of(const std::vector<std::uint64_t>& turn_ends, const sim::Trace& trace) {
    Rests rests;
    rests.after_turn.assign(turn_ends.size(), 0);
    for (const sim::Trace::Event& e : trace.events()) {
        if (e.kind != sim::Trace::Kind::pause) continue;
        EXPECT_EQ(e.value, IDLE_PAUSE_US);
        auto at = std::lower_bound(turn_ends.begin(), turn_ends.end(), e.at_op);
        if (at == turn_ends.end() || *at != e.at_op) {
            ++rests.misplaced;
        } else {
            // The last turn that ended at this count (a turn without port operations cannot happen).
            ++rests.after_turn[static_cast<std::size_t>(at - turn_ends.begin())];
        }
    }
    return rests;
}

// Stands between the program and the simulated cable and notes when the peer's
// start request first shows in a status read and when the PC answers it.
// `leased`: it tells the program what the virtual cable's lease would, the
// operations for which the cable's state is sure not to change.
class WatchedPort : public host::Port {
public:
    WatchedPort(sim::Cable& inner, sim::SimClock& clock, bool leased = false)
        : inner_(inner), clock_(clock), leased_(leased) {}

    void write_data(std::uint8_t value) override {
        known_ = value == last_data_ && known_ != 0 ? known_ - 1 : 0;
        last_data_ = value;
        inner_.write_data(value);
        if (request_us_ && !answer_us_ && value == PC_CLOCK) {
            answer_us_ = clock_.elapsed_us();
            answer_op_ = clock_.trace().port_ops();
        }
    }
    void write_control(std::uint8_t value) override {
        known_ = 0;
        inner_.write_control(value);
    }
    std::uint8_t read_status() override {
        std::uint8_t status = inner_.read_status();
        known_ = leased_ ? inner_.lease() : 0;
        if (!request_us_ && (status & PEER_LINES) == PEER_CLOCK) request_us_ = clock_.elapsed_us();
        return status;
    }
    std::uint32_t status_known_for() const override { return known_; }

    bool answered() const { return answer_us_.has_value(); }
    std::uint64_t latency_us() const { return *answer_us_ - *request_us_; }
    std::uint64_t answer_op() const { return answer_op_; }

private:
    sim::Cable& inner_;
    sim::SimClock& clock_;
    const bool leased_;
    std::uint32_t known_ = 0;
    std::uint8_t last_data_ = 0;
    std::optional<std::uint64_t> request_us_, answer_us_;
    std::uint64_t answer_op_ = 0;
};

class IdleLoop : public ServerTest {
protected:
    // Runs the program with no arguments on `host`, presses the space bar at
    // turn `end_turn` (0: when the peer script has ended) and returns the
    // count of port operations at each turn's key test. `first_frame_turn`
    // is the turn by whose key test a frame had come.
    std::vector<std::uint64_t> run_marked(Session& s, SimHost& host, std::size_t end_turn) {
        std::vector<std::uint64_t> marks;
        bool pressed = false;
        host.console.on_key_test([&](sim::SimConsole& console) {
            if (s.rx.length != 0 && first_frame_turn == SIZE_MAX) first_frame_turn = marks.size();
            marks.push_back(host.trace.port_ops());
            bool end = end_turn == 0 ? !host.cable.script_running() : marks.size() == end_turn;
            if (end && !pressed) {
                console.press(' ');
                pressed = true;
            }
        });
        std::string name = "tov";
        char* argv[] = {name.data(), nullptr};
        run_program(s, 1, argv);
        host.console.on_key_test({});
        return marks;
    }

    std::size_t first_frame_turn = SIZE_MAX;
};

// Port operations of one turn on a silent line: 30 polls of read, read, write.
constexpr std::uint64_t QUIET_TURN_OPS = 90;
// A resting turn looks with one poll.
constexpr std::uint64_t RESTING_TURN_OPS = 3;
// The start-up pulse: two control writes.
constexpr std::uint64_t PULSE_OPS = 2;

TEST_F(IdleLoop, AQuietLineRestsAfterEveryTurnFromTheHundredthOnAndOnlyBetweenTurns) {
    const std::size_t turns = IDLE_TURNS_BEFORE_PAUSE + 50;
    std::vector<std::uint64_t> marks = run_marked(session, sim, turns);
    ASSERT_EQ(marks.size(), turns);
    Rests rests = rests_of(marks, sim.trace);
    EXPECT_EQ(rests.misplaced, 0u);
    for (std::size_t t = 1; t <= turns; ++t) {
        const std::uint64_t full_turns = std::min<std::uint64_t>(t, IDLE_TURNS_BEFORE_PAUSE);
        EXPECT_EQ(marks[t - 1], PULSE_OPS + QUIET_TURN_OPS * full_turns + RESTING_TURN_OPS * (t - full_turns))
            << "turn " << t;
        // Turns IDLE_TURNS_BEFORE_PAUSE and later rest once, but for the one
        // whose key test ended the program.
        std::size_t expected = t >= IDLE_TURNS_BEFORE_PAUSE && t < turns ? 1 : 0;
        EXPECT_EQ(rests.after_turn[t - 1], expected) << "turn " << t;
    }
    static_assert(IDLE_PAUSE_US <= host::IDLE_PAUSE_LIMIT_US);
}

TEST_F(IdleLoop, ARequestIsAnsweredWithinAMillisecondAndTheLoopPollsWithoutRestAfterIt) {
    // The request shows at every phase of a turn in turn; the line has been
    // idle long enough before it that the loop is resting.
    const std::uint64_t idle_ops = QUIET_TURN_OPS * (IDLE_TURNS_BEFORE_PAUSE + 100);
    std::uint64_t worst_us = 0;
    for (std::uint64_t phase = 0; phase < QUIET_TURN_OPS; ++phase) {
        SimHost host;
        Disk d;
        WatchedPort port(host.cable, host.clock);
        LineLink link(port, host.clock);
        Session s(link, {port, host.clock, host.console, d.faulty, shell});
        bool version_came = false;
        host.cable.run([&](sim::Peer& peer) {
            peer.idle(idle_ops + phase);
            peer.send_code(SI);
            version_came = sim::receive_text(peer).has_value();
            peer.idle(QUIET_TURN_OPS * (IDLE_TURNS_BEFORE_PAUSE + 20));
        });
        std::vector<std::uint64_t> marks = run_marked(s, host, 0);
        ASSERT_TRUE(version_came) << "phase " << phase;
        ASSERT_TRUE(port.answered()) << "phase " << phase;
        EXPECT_LE(port.latency_us(), 1000u) << "phase " << phase;
        worst_us = std::max(worst_us, port.latency_us());

        // The loop was resting before the turn that answered the request;
        // from that turn to the one that took the frame and served it (the
        // same turn, or the next when the start completed there) and
        // IDLE_TURNS_BEFORE_PAUSE turns more it polls without rest, then it
        // rests again.
        Rests rests = rests_of(marks, host.trace);
        EXPECT_EQ(rests.misplaced, 0u) << "phase " << phase;
        const std::size_t answered = static_cast<std::size_t>(
            std::lower_bound(marks.begin(), marks.end(), port.answer_op()) - marks.begin());
        const std::size_t served = first_frame_turn;
        ASSERT_GT(answered, IDLE_TURNS_BEFORE_PAUSE) << "phase " << phase;
        ASSERT_TRUE(served == answered || served == answered + 1) << "phase " << phase;
        ASSERT_GT(marks.size(), served + IDLE_TURNS_BEFORE_PAUSE + 1) << "phase " << phase;
        EXPECT_EQ(rests.after_turn[answered - 1], 1u) << "the loop was not resting before the request, phase " << phase;
        for (std::size_t t = answered; t < served + IDLE_TURNS_BEFORE_PAUSE; ++t)
            EXPECT_EQ(rests.after_turn[t], 0u) << "turn " << t - answered << " after the answer, phase " << phase;
        EXPECT_EQ(rests.after_turn[served + IDLE_TURNS_BEFORE_PAUSE], 1u) << "phase " << phase;
        first_frame_turn = SIZE_MAX;
    }
    // Some phase met the loop at rest: the worst answer waited out one rest.
    EXPECT_GE(worst_us, IDLE_PAUSE_US);
}

// Under a lease the turns that ask the peer nothing run IDLE_LEASED_TURNS at
// a time and rest their rests at once, so the line keeps its pace of one rest
// a turn; the turn that finds the request has asked, and rests at most the
// short rest before it answers, wherever in its poll the request shows.
TEST_F(IdleLoop, UnderALeaseTheLoopRestsSeldomerAtTheSamePaceAndStillAnswersWithinTheShortRest) {
    const std::uint64_t idle_ops = QUIET_TURN_OPS * (IDLE_TURNS_BEFORE_PAUSE + 100);
    const std::uint64_t leased_rest_us = std::uint64_t{IDLE_PAUSE_US} * IDLE_LEASED_TURNS;
    std::uint64_t worst_us = 0;
    for (std::uint64_t phase = 0; phase < 2 * LISTEN_POLL_OPS; ++phase) {
        SimHost host;
        WatchedPort port(host.cable, host.clock, true);
        LineLink link(port, host.clock);
        Session s(link, {port, host.clock, host.console, disk.faulty, shell});
        host.cable.run([&](sim::Peer& peer) {
            peer.idle(idle_ops + phase);
            peer.send_code(SI);
            sim::receive_text(peer);
        });
        run_marked(s, host, 0);
        ASSERT_TRUE(port.answered()) << "phase " << phase;
        worst_us = std::max(worst_us, port.latency_us());
        // The rests before the answer: the resting turns up to it, less the
        // leased ones that are still owed their rest.
        std::size_t long_rests = 0;
        std::uint64_t rested_us = 0;
        for (const sim::Trace::Event& e : host.trace.events()) {
            if (e.kind != sim::Trace::Kind::pause || e.at_op > port.answer_op()) continue;
            EXPECT_TRUE(e.value == IDLE_PAUSE_US || e.value == leased_rest_us) << e.value << " µs, phase " << phase;
            long_rests += e.value == leased_rest_us;
            rested_us += e.value;
        }
        const std::uint64_t resting_turns = (idle_ops + phase - QUIET_TURN_OPS * IDLE_TURNS_BEFORE_PAUSE) / RESTING_TURN_OPS;
        EXPECT_GT(long_rests, 100u / IDLE_LEASED_TURNS) << "phase " << phase;
        EXPECT_LE(rested_us, (resting_turns + 2) * IDLE_PAUSE_US) << "phase " << phase;
        EXPECT_GE(rested_us + IDLE_LEASED_TURNS * IDLE_PAUSE_US, (resting_turns - 2) * IDLE_PAUSE_US) << "phase " << phase;
    }
    EXPECT_GE(worst_us, IDLE_PAUSE_US);
    EXPECT_LT(worst_us, 1000u);
    static_assert(std::uint64_t{IDLE_PAUSE_US} * IDLE_LEASED_TURNS <= host::IDLE_PAUSE_LIMIT_US);
}

TEST_F(IdleLoop, OnlyALineWithNoRequestAndNoStartUnderWayIsIdle) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> statuses;
        std::uint8_t after;
        bool rests;
    } cases[] = {
        {"both peer lines high, as an unplugged cable reads", {}, 0x28, true},
        {"peer data high alone", {}, 0x08, true},
        {"a request answered, then the peer holds both lines high", {0x20}, 0x28, false},
        {"the peer clock held high: a request at every poll", {}, 0x20, false},
    };
    const std::size_t turns = IDLE_TURNS_BEFORE_PAUSE + 30;
    for (const Case& c : cases) {
        SimHost host;
        sim::ScriptedPort port(host.trace, c.statuses, c.after);
        LineLink link(port, host.clock);
        Session s(link, {port, host.clock, host.console, disk.faulty, shell});
        run_marked(s, host, turns);
        EXPECT_EQ(host.trace.pauses().size(), c.rests ? turns - IDLE_TURNS_BEFORE_PAUSE : 0u) << c.what;
    }
}

}  // namespace
}  // namespace tov::test
