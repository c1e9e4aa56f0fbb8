// Frames between the PC and the simulated peer: the wire format, both
// directions at every size that matters, refused frames, and faults on the
// cable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/frame.h"
#include "link/line.h"
#include "link_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    std::uint8_t v = seed;
    for (auto& b : out) {
        b = v;
        v = static_cast<std::uint8_t>(v * 37 + 11);
    }
    return out;
}

class Frames : public LinkTest {
protected:
    explicit Frames(sim::CableOptions options = {}) : LinkTest(options) {}

    void prepare(const Bytes& payload) {
        tx_frame.length = static_cast<std::uint16_t>(payload.size());
        std::copy(payload.begin(), payload.end(), tx_frame.payload.begin());
    }

    Bytes received_payload() const {
        return Bytes(rx_frame.payload.begin(), rx_frame.payload.begin() + rx_frame.length);
    }

    // receive_frame until it gives a frame; the number of attempts, or 0.
    int receive_within(int attempts) {
        for (int i = 1; i <= attempts; ++i) {
            if (receive_frame(line(), rx_frame)) return i;
        }
        return 0;
    }
};

TEST_F(Frames, AckCodeOnTheWire) {
    sim.cable.queue_receive_raw(5);
    EXPECT_TRUE(send_code(sim.link, tx_frame, 0x06));
    let_peer_finish();
    ASSERT_EQ(sim.cable.received().size(), 1u);
    EXPECT_EQ(sim.cable.received()[0], (Bytes{0xAA, 0x55, 0x01, 0x00, 0x06}));
}

TEST_F(Frames, PcToPeerAtEverySize) {
    for (std::size_t size : {0u, 1u, 5u, 261u}) {
        SCOPED_TRACE(size);
        Bytes payload = pattern(size);
        prepare(payload);
        std::uint64_t writes_before = sim.cable.data_writes();
        sim.cable.queue_receive_raw(4 + size);
        EXPECT_TRUE(send_frame(line(), tx_frame));
        let_peer_finish();
        ASSERT_FALSE(sim.cable.received().empty());
        Bytes expected{0xAA, 0x55, static_cast<std::uint8_t>(size & 0xFF), static_cast<std::uint8_t>(size >> 8)};
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(sim.cable.received().back(), expected);
        // The start handshake and two writes per bit, nothing more.
        EXPECT_EQ(sim.cable.data_writes() - writes_before, 2 + 16 * (4 + size));
    }
}

TEST_F(Frames, PeerToPcAtEverySize) {
    for (std::size_t size : {0u, 1u, 5u, 261u}) {
        SCOPED_TRACE(size);
        fill(rx_frame, 0xEE);
        Bytes payload = pattern(size, 3);
        sim.cable.queue_send(payload);
        ASSERT_TRUE(receive_frame(line(), rx_frame));
        EXPECT_EQ(rx_frame.length, size);
        EXPECT_EQ(received_payload(), payload);
        EXPECT_EQ(rx_frame.payload[size], 0) << "the NUL behind the payload";
        if (size + 1 < PAYLOAD_AREA) {
            EXPECT_EQ(rx_frame.payload[size + 1], 0xEE);
        }
    }
}

// Through the link, a start that a listen poll or a listen window completes
// belongs to the frame behind it: the next receive takes that frame, and
// waits for no second start that the peer, sending by now, never makes.
TEST_F(Frames, TheNextReceiveTakesTheFrameWhoseStartTheLinkCompleted) {
    struct Case {
        const char* what;
        bool (*start)(Link&);
    };
    const Case cases[] = {
        {"listen polls", [](Link& link) {
             for (int poll = 0; poll < 100; ++poll) {
                 if (link.listen_for_start()) return true;
             }
             return false;
         }},
        {"a listen window", [](Link& link) { return link.await_start(); }},
    };
    for (const Case& c : cases) {
        SimHost host;
        const Bytes payload = pattern(5, 9);
        host.cable.queue_send(payload);
        ASSERT_TRUE(c.start(host.link)) << c.what;
        EXPECT_FALSE(host.link.start_answered()) << c.what;
        fill(rx_frame, 0xEE);
        ASSERT_TRUE(host.link.receive_frame(rx_frame)) << c.what;
        EXPECT_EQ(received_payload(), payload) << c.what;
        // The link is back to its ordinary turn: the next frame has a start of its own.
        host.cable.queue_send(pattern(3, 4));
        EXPECT_TRUE(host.link.receive_frame(rx_frame)) << c.what;
        EXPECT_EQ(received_payload(), pattern(3, 4)) << c.what;
    }
}

TEST_F(Frames, WrongSyncByteEndsTheAttemptAndLeavesRxFrame) {
    struct Case {
        Bytes wire;
        std::size_t bits_taken;
    };
    for (const Case& c : {Case{{0xAB, 0x55, 0x01, 0x00, 0x07}, 8}, Case{{0xAA, 0x54, 0x01, 0x00, 0x07}, 16}}) {
        SCOPED_TRACE(sim::hex(c.wire));
        fill(rx_frame, 0xEE);
        Frame before = rx_frame;
        sim.cable.queue_send_raw(c.wire);
        EXPECT_FALSE(receive_frame(line(), rx_frame));
        EXPECT_TRUE(same(rx_frame, before));
        sim.cable.close();  // gives up the rest of the peer's frame
        ASSERT_FALSE(sim.cable.sent().empty());
        EXPECT_EQ(sim.cable.sent().back().bits_taken, c.bits_taken) << "the PC took no bit after the wrong byte";
    }
}

TEST_F(Frames, TimeOutOnTheHighLengthByteKeepsTheLowByte) {
    fill(rx_frame, 0xEE);
    Frame before = rx_frame;
    sim.cable.queue_send_raw({0xAA, 0x55, 0x03});
    EXPECT_FALSE(receive_frame(line(), rx_frame));
    EXPECT_EQ(rx_frame.length, 3);
    EXPECT_EQ(rx_frame.payload, before.payload);
}

TEST_F(Frames, LengthAboveTheLargestBlockIsRefusedAfterTheLengthBytes) {
    for (std::uint16_t length : {std::uint16_t{262}, std::uint16_t{0xFFFF}}) {
        SCOPED_TRACE(length);
        fill(rx_frame, 0xEE);
        Frame before = rx_frame;
        Bytes wire{0xAA, 0x55, static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)};
        Bytes body = pattern(300);
        wire.insert(wire.end(), body.begin(), body.end());
        sim.cable.queue_send_raw(wire);
        EXPECT_FALSE(receive_frame(line(), rx_frame));
        EXPECT_EQ(rx_frame.payload, before.payload);
        sim.cable.close();
        EXPECT_EQ(sim.cable.sent().back().bits_taken, 32u);
    }
}

// A caller's error, not a line failure: the program ends before the line is touched.
TEST_F(Frames, ALengthAboveTheLargestBlockEndsTheProgramUnsent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::uint16_t length : {std::uint16_t{MAX_PAYLOAD + 1}, std::uint16_t{0xFFFF}}) {
        SCOPED_TRACE(length);
        prepare(pattern(MAX_PAYLOAD));
        tx_frame.length = length;
        EXPECT_DEATH(send_frame(line(), tx_frame), "tov: send_frame with a length above MAX_PAYLOAD\n$");
    }
}

TEST_F(Frames, SendCodeKeepsTheRestOfTxFrame) {
    prepare({0x1B, 0x64, 0x03, 0x03, 0x00});
    sim.cable.queue_receive();
    EXPECT_TRUE(send_code(sim.link, tx_frame, 0x106));
    EXPECT_EQ(tx_frame.length, 1);
    EXPECT_EQ(Bytes(tx_frame.payload.begin(), tx_frame.payload.begin() + 5), (Bytes{0x06, 0x64, 0x03, 0x03, 0x00}));
    let_peer_finish();
    ASSERT_EQ(sim.cable.received().size(), 1u);
    EXPECT_EQ(sim.cable.received()[0], Bytes{0x06});
}

TEST_F(Frames, PeerRecordsFramesItRefuses) {
    // Bytes that send_frame would never produce, put on the line one by one.
    struct Case {
        Bytes wire;
        sim::BadFrame::Reason reason;
    };
    const Case cases[] = {
        {{0xAB}, sim::BadFrame::Reason::bad_sync},
        {{0xAA, 0x56}, sim::BadFrame::Reason::bad_sync},
        {{0xAA, 0x55, 0x06, 0x01}, sim::BadFrame::Reason::too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::hex(c.wire));
        sim.cable.queue_receive();
        ASSERT_TRUE(send_start(line()));
        for (std::uint8_t b : c.wire) EXPECT_TRUE(send_byte(line(), b));
        EXPECT_FALSE(send_byte(line(), 0x00)) << "the peer stops acknowledging";
        ASSERT_FALSE(sim.cable.bad_frames().empty());
        EXPECT_EQ(sim.cable.bad_frames().back().bytes, c.wire);
        EXPECT_EQ(sim.cable.bad_frames().back().reason, c.reason);
        EXPECT_TRUE(sim.cable.received().empty());
    }
}

TEST_F(Frames, FlippedBitReachesThePcAsAChangedByte) {
    struct Case {
        std::size_t bit;
        bool result;
        std::size_t changed_index;  // payload index that differs
        std::uint8_t mask;
    };
    const Case cases[] = {
        {32, true, 0, 0x80},  // first payload byte, most significant bit
        {47, true, 1, 0x01},  // second payload byte, least significant bit
        {0, false, 0, 0},     // first sync byte: no frame
        {17, false, 0, 0},    // length 0x43 instead of 3: the PC waits for bytes that never come
    };
    const Bytes payload{0x10, 0x20, 0x30};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        std::uint64_t flipped = sim.cable.faults().flipped_bits;
        sim.cable.flip_bit(c.bit);
        sim.cable.queue_send(payload);
        EXPECT_EQ(receive_frame(line(), rx_frame), c.result);
        EXPECT_EQ(sim.cable.faults().flipped_bits, flipped + 1);
        if (c.result) {
            Bytes expected = payload;
            expected[c.changed_index] ^= c.mask;
            EXPECT_EQ(received_payload(), expected);
        }
        sim.cable.close();
    }
}

TEST_F(Frames, StalledPeerMakesThePcTimeOut) {
    // Peer sending: it stops before bit 20 (inside the low length byte).
    sim.cable.stall_at_bit(20, 3 * POLL_LIMIT);
    sim.cable.queue_send({1, 2, 3});
    EXPECT_FALSE(receive_frame(line(), rx_frame));
    sim.cable.close();

    // Peer receiving: it stops at bit 40, inside the payload.
    sim.cable.stall_at_bit(40, 3 * POLL_LIMIT);
    sim.cable.queue_receive();
    prepare({1, 2, 3});
    EXPECT_FALSE(send_frame(line(), tx_frame));
    EXPECT_EQ(sim.cable.faults().stalls, 2u);
}

TEST_F(Frames, UnusedStatusBitsAtRandomChangeNothing) {
    sim.cable.set_noise(7);
    Bytes payload = pattern(261, 9);
    sim.cable.queue_send(payload);
    ASSERT_EQ(receive_within(3), 1);
    EXPECT_EQ(received_payload(), payload);
    prepare(payload);
    sim.cable.queue_receive();
    EXPECT_TRUE(send_frame(line(), tx_frame));
    let_peer_finish();
    ASSERT_EQ(sim.cable.received().size(), 1u);
    EXPECT_EQ(sim.cable.received()[0], payload);
    EXPECT_GT(sim.cable.faults().noisy_reads, 1000u);
}

// A peer at other speeds, down to one that needs many listen windows for a start.
class FramesAtPeerSpeed : public Frames, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    FramesAtPeerSpeed() : Frames(sim::CableOptions{GetParam(), 50'000}) {}
};

TEST_P(FramesAtPeerSpeed, ExchangeBothWays) {
    Bytes payload = pattern(261, 5);
    sim.cable.queue_send(payload);
    int attempts = receive_within(100);
    ASSERT_NE(attempts, 0);
    EXPECT_EQ(received_payload(), payload);
    // A window is 30 polls; a peer slower than that starts across windows.
    if (GetParam() > 2 * START_POLLS) {
        EXPECT_GT(attempts, 1);
    }

    prepare(payload);
    sim.cable.queue_receive();
    EXPECT_TRUE(send_frame(line(), tx_frame));
    // The PC listens right after its last bit, while the peer's acknowledgement
    // may still be up: that must not look like a start request.
    std::size_t after_send = sim.trace.events().size();
    EXPECT_FALSE(receive_frame(line(), rx_frame));
    EXPECT_FALSE(line().start_seen);
    EXPECT_EQ(sim.trace.text(after_send).find("D02"), std::string::npos) << "the PC answered a start";
    let_peer_finish();
    ASSERT_EQ(sim.cable.received().size(), 1u);
    EXPECT_EQ(sim.cable.received()[0], payload);
}

INSTANTIATE_TEST_SUITE_P(Speeds, FramesAtPeerSpeed, ::testing::Values(1u, 3u, 25u, 200u));

// Frames go back and forth with a scripted peer: it takes the PC's frames and
// then sends its own, 32 KiB each way.
TEST_F(Frames, ScriptedPeerMovesThirtyTwoKibibytesEachWay) {
    constexpr int FRAMES = 128;
    constexpr std::size_t SIZE = 256;
    std::vector<Bytes> from_pc, from_peer;
    for (int i = 0; i < FRAMES; ++i) {
        from_pc.push_back(pattern(SIZE, static_cast<std::uint8_t>(i)));
        from_peer.push_back(pattern(SIZE, static_cast<std::uint8_t>(i + 100)));
    }
    sim.cable.run([&](sim::Peer& peer) {
        for (int i = 0; i < FRAMES; ++i) peer.expect(from_pc[i]);
        for (int i = 0; i < FRAMES; ++i) {
            if (!peer.send(from_peer[i])) throw sim::ScriptFailure("the PC did not take a frame");
        }
    });
    for (int i = 0; i < FRAMES; ++i) {
        prepare(from_pc[i]);
        ASSERT_TRUE(send_frame(line(), tx_frame)) << i;
    }
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_NE(receive_within(3), 0) << i;
        ASSERT_EQ(received_payload(), from_peer[i]) << i;
    }
    let_peer_finish();
    EXPECT_FALSE(sim.cable.script_running());
    EXPECT_EQ(sim.cable.received(), from_pc);
}

// The same seed gives the same faults, so a run with random faults can be repeated.
TEST_F(Frames, RandomFaultsRepeatFromTheSeed) {
    auto run = [this](std::uint64_t seed) {
        sim::Cable cable(sim.trace);
        tov::Line cable_line(cable, sim.clock);
        use_line(cable_line);
        cable.set_random_faults(seed, 500, 500);
        std::vector<Bytes> got;
        for (int i = 0; i < 20; ++i) {
            cable.queue_send(pattern(100, static_cast<std::uint8_t>(i)));
            got.push_back(receive_within(3) ? received_payload() : Bytes{});
            cable.close();
            prepare(pattern(100, static_cast<std::uint8_t>(i)));
            cable.queue_receive();
            send_frame(line(), tx_frame);
            cable.close();
        }
        use_line(sim.link.line());
        return std::make_pair(got, cable.faults().flipped_bits + cable.faults().dropped_acks);
    };
    auto first = run(42);
    EXPECT_EQ(run(42), first);
    EXPECT_GT(first.second, 0u);
    EXPECT_NE(run(43).first, first.first);
}

}  // namespace
}  // namespace tov::test
