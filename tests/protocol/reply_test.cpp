// Waiting for replies and the exchanges built on them.
#include <gtest/gtest.h>

#include "host/pure/cp866.h"
#include "protocol/codes.h"
#include "protocol/reply.h"
#include "protocol_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;
using sim::Peer;

constexpr std::uint64_t IDLE_POLL_OPS = 3;  // a listen poll on a quiet line: two reads and a write
// One attempt is a full window of polls: at 30 polls, 90 port operations.
constexpr std::uint64_t IDLE_ATTEMPT_OPS = IDLE_POLL_OPS * START_POLLS;

// The fixture's name hides the enumeration, hence tov::Reply throughout.
class Reply : public ProtocolTest {};

// A code counts only in a frame of its exact length: CAN and BLANK alone, ETB with one byte after
// it. Anything else is an ordinary frame for the caller to judge. The attempt number matters for
// the lone BLANK only: at attempt 1 it is an end, at 0 or 2 a break.
TEST_F(Reply, ClassifiesTheFirstFrame) {
    struct Case {
        Bytes frame;
        std::int16_t attempt;
        tov::Reply result;
        const char* logged;  // nullptr: nothing logged and no CAN burst
    } cases[] = {
        {{BLANK}, 1, tov::Reply::end, nullptr},
        {{BLANK}, 0, tov::Reply::broken, "Break"},
        {{BLANK}, 2, tov::Reply::broken, "Break"},
        {{CAN}, 1, tov::Reply::broken, "Break"},
        {{CAN}, 0, tov::Reply::broken, "Break"},
        {{ETB, 0x33}, 0, tov::Reply::broken, "error"},
        {{ETB}, 0, tov::Reply::frame, nullptr},
        {{ETB, 1, 2}, 0, tov::Reply::frame, nullptr},
        {{CAN, 0}, 0, tov::Reply::frame, nullptr},
        {{BLANK, BLANK}, 1, tov::Reply::frame, nullptr},
        {{ACK}, 0, tov::Reply::frame, nullptr},
    };
    for (const Case& c : cases) {
        SimHost host;
        ProtocolSession s(host.link, host.clock, host.console);
        // Cleared, so that the length checked below can only come from this wait.
        s.rx = Frame{};
        host.cable.run([&](Peer& peer) {
            peer.send(c.frame);
            // Receives with a limit instead of expecting CAN, because the same script serves the
            // rows in which no burst comes.
            for (int i = 0; i < CAN_BURST; ++i) peer.receive(100'000);
        });
        EXPECT_EQ(wait_reply(s, c.attempt), c.result) << sim::hex(c.frame) << " at attempt " << c.attempt;
        // The length is still that of the peer's frame after a break or an error, when the burst
        // has already been sent.
        EXPECT_EQ(s.rx.length, c.frame.size());
        finish(host);
        int cans = 0;
        for (const auto& f : host.cable.received()) cans += f == Bytes{CAN};
        if (c.logged == nullptr) {
            EXPECT_EQ(host.console.output(), "") << sim::hex(c.frame);
            EXPECT_EQ(cans, 0) << sim::hex(c.frame);
        } else {
            EXPECT_NE(host.console.output().find(std::string(" ") + c.logged), std::string::npos) << sim::hex(c.frame);
            EXPECT_EQ(cans, CAN_BURST) << sim::hex(c.frame);
        }
    }
}

TEST_F(Reply, TimesOutAfterItsAttemptsOnAQuietLine) {
    EXPECT_EQ(wait_reply(session, 0), tov::Reply::timeout);
    // An exact count: the wait adds no port operation of its own to those of its polls. The
    // time-out is not logged either; that is left to the caller.
    EXPECT_EQ(sim.cable.port_ops(), REPLY_ATTEMPTS * IDLE_ATTEMPT_OPS);
    EXPECT_EQ(sim.console.output(), "");
}

TEST_F(Reply, AbortWithADeafPeerCostsOneSending) {
    abort_with(session, "Break");
    // One start handshake: clock up, no answer in POLL_LIMIT reads, clock down.
    EXPECT_EQ(sim.trace.text(), "D02 D00");
    // Two writes, one read that finds the peer's clock low, and the full wait. The rest of the
    // burst is given up once the first CAN fails; otherwise each CAN would cost as much again.
    EXPECT_EQ(sim.cable.port_ops(), 2u + 1 + POLL_LIMIT);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Break"});
}

TEST_F(Reply, DrainOnAQuietLineCostsOneWindow) {
    // True means that the line fell quiet.
    EXPECT_TRUE(drain_frames(session));
    EXPECT_EQ(sim.cable.port_ops(), DRAIN_ATTEMPTS * IDLE_ATTEMPT_OPS);
}

TEST_F(Reply, DrainStopsAfterItsWindowsWithAChatteringPeer) {
    sim.cable.run([](Peer& peer) {
        // Each frame carries its own index, so the payload left in rx tells how many were taken.
        // There must be more frames than DRAIN_WINDOWS, or the line would fall quiet first.
        for (int i = 0; i < 20; ++i) peer.send_code(static_cast<std::uint8_t>(i));
    });
    EXPECT_FALSE(drain_frames(session));
    EXPECT_EQ(session.rx.payload[0], DRAIN_WINDOWS - 1);  // the 15th frame was the last taken
}

TEST_F(Reply, SendCommandSendsTheLowByteTwiceUntilSyn) {
    struct Case {
        std::uint8_t command;
        // Only the low byte travels, twice, with a zero after it. As 16 bits -48 is 0xFFD0, so the
        // frame has 0xD0, 0xD0, 0x00.
        std::uint16_t parameter;
        Bytes frame;
    } cases[] = {
        {CMD_FILES, 3, {ESC, 'd', 0x03, 0x03, 0x00}},
        {CMD_DRIVE, static_cast<std::uint16_t>(-48), {ESC, 'K', 0xD0, 0xD0, 0x00}},
    };
    for (const Case& c : cases) {
        SimHost host;
        ProtocolSession s(host.link, host.clock, host.console);
        host.cable.run([&](Peer& peer) {
            peer.expect(c.frame, sim::SPECTRUM_WAIT);
            peer.send(Bytes{SYN, 0});  // two bytes: not an acceptance
            // The same frame must come again, as the first answer did not count.
            peer.expect(c.frame);
            peer.send_code(SYN);
        });
        EXPECT_TRUE(send_command(s, c.command, c.parameter));
        finish(host);
        EXPECT_EQ(host.cable.script_error(), "");
        EXPECT_EQ(host.console.output(), "");
    }
}

TEST_F(Reply, SendCommandStopsAtABreak) {
    sim.cable.run([](Peer& peer) {
        peer.expect_frame(sim::SPECTRUM_WAIT);
        peer.send_code(CAN);
    });
    EXPECT_FALSE(send_command(session, CMD_FILES, 1));
    // A single message, the break: the command failed on the peer's CAN and not by running out of
    // tries.
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Break"});
}

TEST_F(Reply, SendUntilAckRepeatsOnNakAndGivesUpAfterItsTries) {
    // send_until_ack sends what the caller has left in tx, and the same frame again on each try,
    // so the waits between must not disturb it.
    session.tx.payload[0] = EOT;
    session.tx.length = 1;
    sim.cable.run([](Peer& peer) {
        for (int i = 0; i < ACK_TRIES; ++i) {
            peer.expect_code(EOT);
            peer.send_code(NAK);
        }
        // Giving up here tells the peer with a burst of CANs, unlike await_ready below.
        for (int i = 0; i < CAN_BURST; ++i) peer.expect_code(CAN);
    });
    EXPECT_FALSE(send_until_ack(session));
    // The console receives bytes in code page 866, so the expected text is converted from the
    // source's encoding first.
    EXPECT_EQ(log_messages(), std::vector<std::string>{"не отвечает"_cp866});
    EXPECT_EQ(received_codes(EOT), ACK_TRIES);
}

TEST_F(Reply, SendUntilAckAcceptsTheLoneAck) {
    session.tx.payload[0] = EOT;
    session.tx.length = 1;
    sim.cable.run([](Peer& peer) {
        peer.expect_code(EOT);
        // Two ACKs in one frame are no acceptance, so the EOT is due once more.
        peer.send(Bytes{ACK, ACK});
        peer.expect_code(EOT);
        peer.send_code(ACK);
    });
    EXPECT_TRUE(send_until_ack(session));
    EXPECT_EQ(sim.console.output(), "");
}

TEST_F(Reply, AwaitReadyWaitsForCAndGivesUpWithoutCan) {
    sim.cable.run([](Peer& peer) {
        // Each frame that is not C uses up one try, so this many exhaust them.
        for (int i = 0; i < READY_TRIES; ++i) peer.send_code(ACK);
        // The peer must still be listening after the last try; otherwise the empty received()
        // below would prove nothing.
        peer.receive(400'000);  // a CAN would come now
    });
    EXPECT_FALSE(await_ready(session));
    EXPECT_EQ(log_messages(), std::vector<std::string>{"не отвечает"_cp866});
    sim.cable.close();
    EXPECT_TRUE(sim.cable.received().empty());
}

TEST_F(Reply, AwaitReadyTakesTheC) {
    sim.cable.run([](Peer& peer) {
        // A code other than C is passed over and the wait goes on.
        peer.send_code(ACK);
        peer.send_code(CODE_C);
    });
    EXPECT_TRUE(await_ready(session));
    EXPECT_TRUE(sim.cable.received().empty());  // nothing is sent while waiting
}

}  // namespace
}  // namespace tov::test
