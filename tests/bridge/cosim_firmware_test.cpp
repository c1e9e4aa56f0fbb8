// The bridge's firmware in simavr with this test on both sides of it: the
// test writes tov's bytes into the board's UART and reads the board's
// answers, and plays the Spectrum at the pins, answering each of the
// board's edges at once. For races between tov's messages and the
// Spectrum's frames that a whole session cannot time.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "bridge/message_reader.h"
#include "cosim/board.h"

// simavr keeps allocations of its own until the process ends (its IRQ
// pools, the HEX reader's table): the leak checker of a sanitizer build is
// not to count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsimavr.so\n"; }

namespace tov::cosim {
namespace {

constexpr std::uint64_t LIMIT_CYCLES = 16'000'000;  // a simulated second: far beyond any step here

class Rig {
public:
    Rig() { error_ = board_.load(TOV_BRIDGE_HEX); }
    const std::string& error() const { return error_; }

    // tov's bytes, into the UART at the line's rate from now on.
    void to_board(const std::vector<std::uint8_t>& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
    static std::vector<std::uint8_t> message(std::uint8_t type, std::uint8_t seq, std::vector<std::uint8_t> payload) {
        std::vector<std::uint8_t> bytes(MSG_MAX);
        bytes.resize(bridge::encode_message(type, seq, payload.data(), static_cast<std::uint16_t>(payload.size()), bytes.data()));
        return bytes;
    }

    // Runs until `done` holds; false if it does not within LIMIT_CYCLES.
    bool run_until(const std::function<bool()>& done) {
        const std::uint64_t limit = board_.cycle() + LIMIT_CYCLES;
        while (!done()) {
            if (board_.cycle() >= limit || board_.crashed()) return false;
            step();
        }
        return true;
    }
    void run_for(std::uint64_t cycles) {
        const std::uint64_t until = board_.cycle() + cycles;
        run_until([&] { return board_.cycle() >= until; });
    }
    bool sent_all() const { return pending_.empty(); }

    // The Spectrum sends a frame: the start request, then each byte bit by
    // bit, most significant first. False if the board stops answering.
    bool spectrum_sends(const std::vector<std::uint8_t>& payload) {
        std::vector<std::uint8_t> frame = {0xAA, 0x55, static_cast<std::uint8_t>(payload.size() & 0xFF),
                                           static_cast<std::uint8_t>(payload.size() >> 8)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (!handshake(false)) return false;
        for (const std::uint8_t byte : frame) {
            for (int bit = 7; bit >= 0; --bit) {
                if (!handshake(((byte >> bit) & 1) != 0)) return false;
            }
        }
        return true;
    }

    // The board's sound messages so far.
    const std::vector<bridge::Message>& got() const { return got_; }
    bool got_seq(std::uint8_t seq, std::uint8_t type) const {
        for (const bridge::Message& m : got_) {
            if (m.seq == seq && m.type == type) return true;
        }
        return false;
    }

private:
    // The Spectrum's clock up with `data` until the board's clock answers,
    // then down until the board's lines are low again.
    bool handshake(bool data) {
        board_.set_peer_lines(data, true);
        if (!run_until([&] { return (board_.pc_lines() & PC_CLOCK) != 0; })) return false;
        board_.set_peer_lines(false, false);
        return run_until([&] { return board_.pc_lines() == 0; });
    }
    void step() {
        if (!pending_.empty() && board_.cycle() >= next_in_) {
            board_.uart_in(pending_.front());
            pending_.pop_front();
            next_in_ = board_.cycle() + UART_BYTE_CYCLES;
        }
        board_.step();
        std::deque<StampedByte>& out = board_.uart_out();
        while (!out.empty()) {
            if (reader_.take(out.front().byte)) got_.push_back(reader_.message());
            out.pop_front();
        }
    }

    Board board_;
    std::string error_;
    std::deque<std::uint8_t> pending_;
    std::uint64_t next_in_ = 0;
    bridge::MessageReader reader_;
    std::vector<bridge::Message> got_;
};

TEST(BridgeFirmware, ACommandHalfInWhenALISTENsFrameComesIsCarriedOutNotAnsweredWithTheFrame) {
    Rig rig;
    ASSERT_EQ(rig.error(), "");
    ASSERT_TRUE(rig.run_until([&] { return rig.got_seq(0, BRIDGE_REPLY_HELLO); }));
    rig.to_board(Rig::message(BRIDGE_CMD_LISTEN, 1, {0}));
    ASSERT_TRUE(rig.run_until([&] { return rig.sent_all(); }));
    rig.run_for(2000);
    // tov's next command has begun to come (its mark, type and sequence
    // number) when the Spectrum's frame completes the LISTEN.
    const std::vector<std::uint8_t> hello = Rig::message(BRIDGE_CMD_HELLO, 2, {});
    rig.to_board({hello.begin(), hello.begin() + 3});
    ASSERT_TRUE(rig.run_until([&] { return rig.sent_all(); }));
    rig.run_for(2000);
    ASSERT_TRUE(rig.spectrum_sends({0x42, 0x43}));
    ASSERT_TRUE(rig.run_until([&] { return rig.got_seq(1, BRIDGE_REPLY_FRAME); }));
    rig.to_board({hello.begin() + 3, hello.end()});
    ASSERT_TRUE(rig.run_until([&] { return rig.got().back().seq == 2; }));

    const bridge::Message& frame = rig.got()[rig.got().size() - 2];
    EXPECT_EQ(frame.type, BRIDGE_REPLY_FRAME);
    EXPECT_EQ(frame.seq, 1);
    ASSERT_EQ(frame.length, 6);
    EXPECT_EQ(frame.payload[4], 0x42);
    EXPECT_EQ(frame.payload[5], 0x43);
    // The HELLO is answered as a HELLO, under its own number; the frame is
    // kept for a LISTEN that says tov has not got it.
    EXPECT_EQ(rig.got().back().type, BRIDGE_REPLY_HELLO);
    rig.to_board(Rig::message(BRIDGE_CMD_LISTEN, 1, {0}));
    const std::size_t before = rig.got().size();
    ASSERT_TRUE(rig.run_until([&] { return rig.got().size() > before; }));
    EXPECT_EQ(rig.got().back().type, BRIDGE_REPLY_FRAME);
    EXPECT_EQ(rig.got().back().seq, 1);
}

}  // namespace
}  // namespace tov::cosim
