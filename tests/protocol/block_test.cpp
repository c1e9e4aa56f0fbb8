// Sending and requesting numbered blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/reply.h"
#include "protocol_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;
using sim::Peer;

// The 256 data bytes of a block, each 7 above the last, modulo 256. As 7 is odd, no value occurs
// twice, so a shifted or lost byte shows. With seed 9 they begin 9, 16, 23, and byte 36 wraps to
// 5.
Bytes pattern(std::uint8_t seed) {
    Bytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
    return data;
}

// A whole valid frame of 261 bytes, which the helpers below damage in one place each.
Bytes block(std::uint8_t number, std::uint8_t seed = 0) { return sim::block_frame(number, pattern(seed).data()); }

class Blocks : public ProtocolTest {};

TEST_F(Blocks, SendBlockFillsInNumberComplementAndCrc) {
    struct Case {
        std::uint16_t n;
        // The number as sent is the low byte of n, so block 256 goes out as 0.
        std::uint8_t wire;
    } cases[] = {{1, 1}, {255, 255}, {256, 0}};
    for (const Case& c : cases) {
        // A new host for each case, so that received() holds this case's frame alone.
        SimHost host;
        ProtocolSession s(host.link, host.clock, host.console);
        Bytes data = pattern(static_cast<std::uint8_t>(c.n));
        // Only the data is put in place; number, complement, CRC and length are left for
        // send_block to fill in.
        std::memcpy(s.tx.payload.data() + BLOCK_DATA_OFFSET, data.data(), data.size());
        // The script is set up before the call because the peer moves only while send_block reads
        // the status.
        host.cable.run([](Peer& peer) {
            peer.expect_frame();
            peer.send_code(ACK);
        });
        EXPECT_TRUE(send_block(s, c.n));
        finish(host);
        ASSERT_EQ(host.cable.received().size(), 1u);
        EXPECT_EQ(host.cable.received()[0], sim::block_frame(c.wire, data.data())) << c.n;
        EXPECT_EQ(s.tx.length, BLOCK_FRAME_LENGTH);
    }
}

// What the peer answers to each code that request_block sends.
struct Exchange {
    Bytes expected_code;  // what request_block must send
    Bytes answer;         // empty: no answer (a time-out)
};

struct RequestCase {
    const char* name;
    std::int16_t n;
    std::vector<Exchange> exchanges;
    bool result;
};

Bytes damaged_length() {
    Bytes b = block(5);
    // Leaves 260 bytes, with number and complement still right.
    b.pop_back();
    return b;
}

Bytes swapped_crc() {
    Bytes b = block(5, 9);
    // Three header bytes and 256 of data put the CRC at 259 and 260. The swap damages the frame
    // only if those two bytes differ, which depends on the data; keep that in mind when changing
    // the seed.
    std::swap(b[259], b[260]);
    return b;
}

Bytes wrong_complement() {
    Bytes b = block(5);
    // Byte 2 no longer matches the number in byte 1, which stays 5.
    b[2] ^= 1;
    return b;
}

// The code sent tells the peer what to do next. A request opens with ACK, or with C for block 1.
// After a bad answer or none it sends NAK, but the block just before the wanted one gets ACK
// again, since the peer merely repeated it. Asking for 5 and getting 4 therefore sends ACK, ACK;
// getting 6 sends ACK, NAK.
TEST_F(Blocks, RequestBlockCodesAttemptByAttempt) {
    const Bytes C{CODE_C}, A{ACK}, N{NAK};
    const RequestCase cases[] = {
        {"block 1 asks with C every time", 1, {{C, {}}, {C, damaged_length()}, {C, block(1)}}, true},
        {"the expected block at once", 5, {{A, block(5)}}, true},
        {"a repeated earlier block gets ACK", 5, {{A, block(4)}, {A, block(5)}}, true},
        {"a later block gets NAK", 5, {{A, block(6)}, {N, block(5)}}, true},
        {"a time-out gets NAK", 5, {{A, {}}, {N, block(5)}}, true},
        {"260 bytes get NAK", 5, {{A, damaged_length()}, {N, block(5)}}, true},
        {"swapped CRC bytes get NAK", 5, {{A, swapped_crc()}, {N, block(5)}}, true},
        {"a wrong complement gets NAK", 5, {{A, wrong_complement()}, {N, block(5)}}, true},
        {"after 255 comes 0; 255 is no repeat", 0, {{A, block(255)}, {N, block(0)}}, true},
        {"EOT of any length", EXPECT_EOT, {{A, block(1)}, {N, Bytes{EOT, 1, 2}}}, true},
    };
    for (const RequestCase& c : cases) {
        SimHost host;
        ProtocolSession s(host.link, host.clock, host.console);
        host.cable.run([&](Peer& peer) {
            for (const Exchange& e : c.exchanges) {
                peer.expect(e.expected_code);
                // With no answer the peer goes straight on to await the next code, which comes
                // once the PC has timed out.
                if (!e.answer.empty()) peer.send(e.answer);
            }
        });
        EXPECT_EQ(request_block(s, c.n), c.result) << c.name;
        finish(host);
        EXPECT_EQ(host.cable.script_error(), "") << c.name;
        EXPECT_EQ(host.cable.received().size(), c.exchanges.size()) << c.name;  // no ACK for the block taken
        EXPECT_EQ(host.console.output(), "") << c.name;
        // Byte 1 of a block is its number. A negative n names no block, so there is nothing to
        // compare.
        if (c.n >= 0) {
            EXPECT_EQ(s.rx.payload[1], static_cast<std::uint8_t>(c.n)) << c.name;
        }
    }
}

TEST_F(Blocks, RequestBlockEndsOnTheBlankOrABreak) {
    struct Case {
        const char* name;
        int blanks_before;  // time-outs before the blank
        Bytes answer;
        const char* logged;
    } cases[] = {
        {"a blank at once ends the batch", 0, {BLANK}, "End receive"},
        {"a blank later is a break", 1, {BLANK}, "Break"},
        {"CAN at once is a break", 0, {CAN}, "Break"},
        {"an error report", 0, {ETB, 0}, "error"},
    };
    for (const Case& c : cases) {
        SimHost host;
        ProtocolSession s(host.link, host.clock, host.console);
        host.cable.run([&](Peer& peer) {
            // The request is taken but not answered, so the blank meets a later attempt. That
            // alone turns the end of a batch into a break.
            for (int i = 0; i < c.blanks_before; ++i) peer.expect_frame();
            peer.expect_frame();
            peer.send(c.answer);
            // The burst of CANs is due in all four cases, the ordinary end of the batch included.
            for (int i = 0; i < CAN_BURST; ++i) peer.expect_code(CAN);
        });
        EXPECT_FALSE(request_block(s, 3)) << c.name;
        finish(host);
        EXPECT_EQ(host.cable.script_error(), "") << c.name;
        // The space is the one between the time of day and the message.
        EXPECT_NE(host.console.output().find(std::string(" ") + c.logged), std::string::npos) << c.name;
    }
}

// A block number that no block can have is a caller's error: the program
// ends before the line is touched.
TEST_F(Blocks, ANumberNoBlockCanHaveEndsTheProgramUnsent) {
    // This style starts the test program afresh for each death test instead of carrying on in a
    // forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::uint16_t n : {std::uint16_t{0}, std::uint16_t{257}}) {
        // The $ requires the message to be the last thing written to the error stream.
        EXPECT_DEATH(send_block(session, n), "tov: send_block with a block number outside 1..256\n$") << n;
    }
    for (std::int16_t n : {std::int16_t{-2}, std::int16_t{256}}) {
        EXPECT_DEATH(request_block(session, n), "tov: request_block with a block number outside 0..255\n$") << n;
    }
    EXPECT_EQ(sim.cable.port_ops(), 0u);
}

TEST_F(Blocks, RequestBlockGivesUpAfterItsAttempts) {
    sim.cable.run([](Peer& peer) {
        for (int i = 0; i < BLOCK_ATTEMPTS; ++i) {
            peer.expect_frame();
            // 9 is neither block 2 nor the one before it. Block 1 here would count as a repeat and
            // draw ACKs, which would upset the count of NAKs below.
            peer.send(block(9));  // never the one asked for
        }
        for (int i = 0; i < CAN_BURST; ++i) peer.expect_code(CAN);
    });
    EXPECT_FALSE(request_block(session, 2));
    EXPECT_EQ(log_messages(), std::vector<std::string>{"error"});
    // One fewer than the attempts, because the first request went out as ACK.
    EXPECT_EQ(received_codes(NAK), BLOCK_ATTEMPTS - 1);
}

}  // namespace
}  // namespace tov::test
