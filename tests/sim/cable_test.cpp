// The simulated peer seen from the PC's port, one register access at a time:
// the levels it answers with, its speed and time-outs, and scripts that run
// in turns with the PC side.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "sim/cable.h"

namespace tov::sim {
namespace {

// One write to the data register followed by one status read.
std::uint8_t poke(Cable& cable, std::uint8_t data) {
    cable.write_data(data);
    return cable.read_status();
}

TEST(PeerReceiving, AnswersTheStartAndEveryBitWithBothLinesHigh) {
    Cable cable;
    cable.queue_receive_raw(1);
    std::set<std::uint8_t> seen;
    EXPECT_EQ(poke(cable, 0x02), LINE_ACK) << "start answered";
    EXPECT_EQ(poke(cable, 0x00), 0);
    for (int bit = 7; bit >= 0; --bit) {
        seen.insert(poke(cable, static_cast<std::uint8_t>(0x02 | ((0xA5 >> bit) & 1))));
        seen.insert(poke(cable, 0x00));
    }
    EXPECT_EQ(seen, (std::set<std::uint8_t>{0x00, LINE_ACK}));
    ASSERT_EQ(cable.received().size(), 1u);
    EXPECT_EQ(cable.received()[0], Bytes{0xA5});
    EXPECT_FALSE(cable.peer_busy());
}

TEST(PeerSending, AsksWithItsClockAndPutsDataWithTheClock) {
    Cable cable;
    cable.queue_send_raw({0xA5});
    EXPECT_EQ(cable.read_status(), LINE_CLOCK) << "start request: clock high, data low";
    EXPECT_EQ(poke(cable, 0x02), 0) << "dropped once answered";
    std::uint8_t byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
        std::uint8_t status = poke(cable, 0x00);
        ASSERT_TRUE(status & LINE_CLOCK) << bit;
        byte = static_cast<std::uint8_t>(byte << 1 | ((status & LINE_DATA) ? 1 : 0));
        EXPECT_EQ(poke(cable, 0x02), 0) << "lines dropped after the acknowledgement";
    }
    EXPECT_EQ(byte, 0xA5);
    EXPECT_TRUE(cable.peer_busy()) << "the frame ends when the PC clock goes low";
    EXPECT_TRUE(cable.sent_whole_now()) << "though the PC has every bit";
    poke(cable, 0x00);
    EXPECT_FALSE(cable.sent_whole_now());
    ASSERT_EQ(cable.sent().size(), 1u);
    EXPECT_TRUE(cable.sent()[0].taken);
    EXPECT_EQ(cable.sent()[0].bits_taken, 8u);
}

TEST(PeerSpeed, OneStepEveryStepReadsStatusReads) {
    Cable cable(CableOptions{4, 50'000});
    cable.queue_receive();
    EXPECT_EQ(poke(cable, 0x02), LINE_ACK);
    cable.write_data(0x00);
    std::vector<std::uint8_t> statuses;
    for (int i = 0; i < 5; ++i) statuses.push_back(cable.read_status());
    EXPECT_EQ(statuses, (std::vector<std::uint8_t>{LINE_ACK, LINE_ACK, LINE_ACK, 0, 0}));
}

TEST(PeerTimeOuts, CountEveryPortOperation) {
    Cable cable;
    cable.queue_receive(100);
    for (int i = 0; i < 60; ++i) cable.write_data(0x00);
    for (int i = 0; i < 39; ++i) cable.read_status();
    EXPECT_TRUE(cable.peer_busy());
    cable.read_status();
    EXPECT_FALSE(cable.peer_busy()) << "no start within 100 port operations";
    EXPECT_TRUE(cable.bad_frames().empty());
}

TEST(PeerTimeOuts, UnacknowledgedBitIsGivenUpAfterTheBitTimeOut) {
    Cable cable(CableOptions{1, 500});
    cable.queue_send_raw({0xFF});
    cable.read_status();
    poke(cable, 0x02);
    EXPECT_EQ(poke(cable, 0x00), LINE_ACK);
    const std::uint64_t bit_up = cable.port_ops();
    while (cable.read_status() != 0 && cable.port_ops() < bit_up + 1000) {
    }
    EXPECT_EQ(cable.port_ops(), bit_up + 500);
    ASSERT_EQ(cable.sent().size(), 1u);
    EXPECT_FALSE(cable.sent()[0].taken);
    EXPECT_EQ(cable.sent()[0].bits_taken, 0u);
}

TEST(PeerReceiving, ReadsAFlippedBitInverted) {
    Cable cable;
    cable.flip_received_bit(2);
    cable.queue_receive_raw(1);
    poke(cable, 0x02);
    poke(cable, 0x00);
    for (int bit = 7; bit >= 0; --bit) {
        poke(cable, static_cast<std::uint8_t>(0x02 | ((0xA5 >> bit) & 1)));
        poke(cable, 0x00);
    }
    ASSERT_EQ(cable.received().size(), 1u);
    EXPECT_EQ(cable.received()[0], Bytes{0x85}) << "bit 2 of the frame is bit 5 of its first byte";
    EXPECT_EQ(cable.faults().flipped_received_bits, 1u);
}

TEST(PeerNoise, SetsOnlyUnusedBitsAndRepeatsFromTheSeed) {
    auto statuses = [](std::uint64_t seed) {
        Cable cable;
        cable.set_noise(seed);
        cable.queue_send_raw({0x5A, 0xC3});
        std::vector<std::uint8_t> out;
        for (int i = 0; i < 200; ++i) {
            std::uint8_t status = poke(cable, i % 2 ? 0x02 : 0x00);
            EXPECT_EQ(status & LINE_ACK, cable.peer_lines());
            out.push_back(status);
        }
        EXPECT_GT(cable.faults().noisy_reads, 150u);
        return out;
    };
    EXPECT_EQ(statuses(5), statuses(5));
    EXPECT_NE(statuses(5), statuses(6));
}

TEST(PeerScript, RunsInTurnsWithThePcSide) {
    Cable cable;
    std::vector<std::uint64_t> log;
    cable.run([&](Peer& peer) {
        log.push_back(peer.now());
        peer.idle(3);
        log.push_back(peer.now());
        peer.idle(3);
        log.push_back(peer.now());
    });
    // run() returns once the script waits; each operation ends inside the
    // status read that completes it, and the script's next step has run by then.
    EXPECT_EQ(log, (std::vector<std::uint64_t>{0}));
    for (int i = 0; i < 3; ++i) cable.read_status();
    EXPECT_EQ(log, (std::vector<std::uint64_t>{0, 3}));
    EXPECT_TRUE(cable.script_running());
    for (int i = 0; i < 3; ++i) cable.read_status();
    EXPECT_EQ(log, (std::vector<std::uint64_t>{0, 3, 6}));
    EXPECT_FALSE(cable.script_running());
    EXPECT_EQ(cable.read_status(), 0) << "a finished script leaves the lines low";
    EXPECT_EQ(cable.script_error(), "");
}

TEST(PeerScript, ExchangesFramesWithAPcDrivingThePort) {
    Cable cable;
    cable.run([](Peer& peer) {
        peer.expect_code(0x0F);
        peer.send_code(0x06);
    });
    // The PC's side of a start and a one-byte frame, written out by hand.
    auto send_byte = [&](std::uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            EXPECT_EQ(poke(cable, static_cast<std::uint8_t>(0x02 | ((byte >> bit) & 1))), LINE_ACK);
            EXPECT_EQ(poke(cable, 0x00), 0);
        }
    };
    poke(cable, 0x02);
    poke(cable, 0x00);
    for (std::uint8_t b : frame_bytes({0x0F})) send_byte(b);
    EXPECT_EQ(cable.received(), std::vector<Bytes>{Bytes{0x0F}});
    EXPECT_EQ(cable.read_status(), LINE_CLOCK) << "the script's reply asks for a start";
    EXPECT_EQ(cable.script_error(), "");
}

TEST(PeerScript, ClosingUnwindsAWaitingScript) {
    struct Guard {
        bool& flag;
        ~Guard() { flag = true; }
    };
    bool unwound = false, went_on = false;
    {
        Cable cable;
        cable.run([&](Peer& peer) {
            Guard guard{unwound};
            peer.receive();
            went_on = true;
        });
        for (int i = 0; i < 10; ++i) cable.read_status();
        EXPECT_TRUE(cable.script_running());
    }  // the Cable's end closes it
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(went_on);
}

TEST(PeerScript, FailedExpectationEndsTheScriptWithItsMessage) {
    Cable cable;
    cable.run([](Peer& peer) { peer.expect_code(0x06, 10); });
    for (int i = 0; i < 10; ++i) cable.read_status();
    EXPECT_FALSE(cable.script_running());
    EXPECT_NE(cable.script_error().find("expected the frame [06]"), std::string::npos) << cable.script_error();
    EXPECT_EQ(cable.read_status(), 0);
}

// The PC's side of an exchange that follows version 3's plans as tov does:
// each plan is taken at a read that was not the plan's, and each new data
// value the plan expects is checked against what the peer then answers.
class PlanFollower {
public:
    // `use_up_leases`: before each write the PC reads until one operation of
    // its lease is left, so that the write is the lease's last operation.
    explicit PlanFollower(Cable& cable, bool use_up_leases = false) : cable_(cable), use_up_(use_up_leases) {}

    std::uint8_t read() { return after_read(cable_.read_status(), false); }
    std::uint8_t poke(std::uint8_t data) {
        for (std::uint32_t i = 1; use_up_ && i < lease_; ++i) EXPECT_EQ(cable_.read_status(), status_) << "under the lease";
        const bool stepped = data != last_ && next_ < plan_.size() && (data & plan_[next_].mask) == plan_[next_].match;
        if (data != last_ && !stepped) plan_.clear();  // the plan ends at a write it does not expect
        last_ = data;
        cable_.write_data(data);
        return after_read(cable_.read_status(), stepped);
    }

    std::vector<std::size_t> lengths;  // of the plans taken
    std::size_t checked = 0;           // steps whose answer was checked

private:
    std::uint8_t after_read(std::uint8_t status, bool stepped) {
        status_ = status;
        lease_ = stepped ? plan_[next_].lease : cable_.lease();
        if (stepped) {
            EXPECT_EQ(status, plan_[next_].status) << "step " << next_ << " of a plan of " << plan_.size();
            EXPECT_GE(cable_.lease(), plan_[next_].lease);
            ++next_;
            ++checked;
            return status;
        }
        if (plan_.empty() || next_ == 0) {
            std::array<PlanStep, 64> steps{};
            plan_.assign(steps.begin(), steps.begin() + static_cast<long>(cable_.plan(steps.data(), steps.size())));
            lengths.push_back(plan_.size());
            next_ = 0;
        }
        return status;
    }

    Cable& cable_;
    bool use_up_;
    std::vector<PlanStep> plan_;
    std::size_t next_ = 0;
    std::uint8_t last_ = 0;
    std::uint8_t status_ = 0;
    std::uint32_t lease_ = 0;  // of the last read, as promised
};

// A plan says what the peer will answer to the PC's next clock edges, as far
// as that does not depend on bits the PC has yet to send: receiving, it
// stops before each sync byte and the length are checked and before the
// frame's end; sending, before the end; and there is none where a fault,
// noise or a slow peer makes the answers unknown.
TEST(PeerPlans, AreWhatThePeerThenAnswersAndStopWhereTheFramesBitsDecide) {
    // At once after each answer, and with each write the last operation of
    // its lease, where a bit's time-out falls on the read after it.
    for (bool use_up : {false, true}) {
        SCOPED_TRACE(use_up ? "leases used up" : "at once");
        Cable cable(CableOptions{1, use_up ? 20u : 50'000u});
        cable.queue_receive(use_up ? 100 : DEFAULT_WAIT);
        PlanFollower pc(cable, use_up);
        pc.read();
        EXPECT_EQ(pc.poke(0x02), LINE_ACK) << "start answered";
        pc.poke(0x00);
        for (std::uint8_t byte : frame_bytes({0x11, 0x22}))
            for (int bit = 7; bit >= 0; --bit) {
                pc.poke(static_cast<std::uint8_t>(0x02 | ((byte >> bit) & 1)));
                pc.poke(0x00);
            }
        ASSERT_EQ(cable.received().size(), 1u);
        EXPECT_EQ(cable.received()[0], (Bytes{0x11, 0x22}));
        // The start and the first byte; the second sync byte; the length; the payload.
        EXPECT_EQ(pc.lengths, (std::vector<std::size_t>{17, 15, 31, 31, 0}));
        EXPECT_EQ(pc.checked, 17u + 15 + 31 + 31);
    }
    {
        Cable cable;
        cable.queue_send_raw({0xA5, 0x3C});
        PlanFollower pc(cable);
        EXPECT_EQ(pc.read(), LINE_CLOCK) << "start request";
        pc.poke(0x02);
        std::uint16_t bits = 0;
        for (int bit = 0; bit < 16; ++bit) {
            bits = static_cast<std::uint16_t>(bits << 1 | ((pc.poke(0x00) & LINE_DATA) ? 1 : 0));
            pc.poke(0x02);
        }
        pc.poke(0x00);
        EXPECT_EQ(bits, 0xA53C);
        EXPECT_TRUE(cable.sent().at(0).taken);
        EXPECT_EQ(pc.lengths, (std::vector<std::size_t>{33, 0}));
        EXPECT_EQ(pc.checked, 33u);
    }
    struct Unplanned {
        const char* what;
        CableOptions options;
        void (*arm)(Cable&);
    };
    const Unplanned unplanned[] = {
        {"noise", {}, [](Cable& c) { c.set_noise(7); }},
        {"a slow peer", {4, 50'000}, [](Cable&) {}},
        {"a flipped bit", {}, [](Cable& c) { c.flip_received_bit(12); }},
        {"a stall", {}, [](Cable& c) { c.stall_at_bit(12, 100); }},
        {"random faults", {}, [](Cable& c) { c.set_random_faults(1, 1000, 0); }},
    };
    for (const Unplanned& u : unplanned) {
        Cable cable(u.options);
        u.arm(cable);
        cable.queue_receive();
        cable.read_status();
        std::array<PlanStep, 64> steps{};
        EXPECT_EQ(cable.plan(steps.data(), steps.size()), 0u) << u.what;
    }
    Cable idle;
    idle.queue_idle(1000);
    idle.read_status();
    std::array<PlanStep, 64> steps{};
    EXPECT_EQ(idle.plan(steps.data(), steps.size()), 0u) << "an idle peer has no frame to plan";
}

}  // namespace
}  // namespace tov::sim
