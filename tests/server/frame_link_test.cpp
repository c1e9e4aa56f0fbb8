// The link seam from the other side: a link that carries whole frames in
// memory, no bits and no port, to a Spectrum that speaks frames. The main
// program serves a whole session through it (the version, a file each way,
// the catalogue), with no change to the layers above the link.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host/pure/cp866.h"
#include "link/link.h"
#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/reply.h"
#include "server/program.h"
#include "server/session.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

// A Spectrum at the frame level: it reacts to each frame the PC sends by
// queueing the frames it answers with, and goes through its requests one
// after the other.
class FrameSpectrum {
public:
    FrameSpectrum(Bytes to_send, std::string mask) : to_send_(std::move(to_send)), mask_(std::move(mask)) { next_request(); }

    // The frames for the PC, oldest first.
    std::deque<Bytes> to_pc;
    bool done() const { return step_ == Step::done; }

    void take(const Bytes& f) {
        switch (step_) {
            case Step::version: return take_version(f);
            case Step::sending: return take_while_sending(f);
            case Step::fetching:
            case Step::catalogue: return take_while_fetching(f);
            case Step::done: return;
        }
    }

    std::string version;
    int stored_acks = 0;            // the PC's ACKs behind the EOT of the file sent
    std::vector<Bytes> fetched;     // the images the PC sent, in order
    int end_blanks = 0;

private:
    enum class Step { version, sending, fetching, catalogue, done };

    void next_request() {
        switch (step_) {
            case Step::version: return to_pc.push_back(Bytes{SI});
            case Step::sending: return to_pc.push_back(Bytes{ESC, CMD_FILES, 1, 1, 1});
            case Step::fetching: return remote('O', mask_);
            case Step::catalogue: return remote('D', "");
            case Step::done: return;
        }
    }
    void remote(char letter, const std::string& parameter) {
        Bytes f{NAK, static_cast<std::uint8_t>(letter), BLANK};
        f.insert(f.end(), parameter.begin(), parameter.end());
        to_pc.push_back(f);
    }
    void advance() {
        step_ = static_cast<Step>(static_cast<int>(step_) + 1);
        next_request();
    }

    void take_version(const Bytes& f) {
        version.assign(f.begin(), f.end());
        advance();
    }

    // Block k carries the image's bytes from (k - 1) * 256; S + 1 blocks, then EOT.
    Bytes block(std::size_t k) const {
        Bytes data(256, 0);
        for (std::size_t i = 0; i < 256 && (k - 1) * 256 + i < to_send_.size(); ++i) data[i] = to_send_[(k - 1) * 256 + i];
        return sim::block_frame(static_cast<std::uint8_t>(k), data.data());
    }
    void take_while_sending(const Bytes& f) {
        const std::size_t blocks = to_send_[14] + 1u;
        if (f == Bytes{CODE_C}) {
            // 'C' asks for block 1, or for the next file: there is none.
            to_pc.push_back(next_block_ == 1 ? block(next_block_++) : Bytes{BLANK});
        } else if (f == Bytes{ACK} && next_block_ <= blocks) {
            to_pc.push_back(block(next_block_++));
        } else if (f == Bytes{ACK} && next_block_ == blocks + 1) {
            to_pc.push_back(Bytes{EOT});
            ++next_block_;
        } else if (f == Bytes{ACK}) {
            ++stored_acks;
        } else if (f == Bytes{CAN} && ++cans_ == CAN_BURST) {
            advance();  // the PC heard the end of the batch
        }
    }

    void take_while_fetching(const Bytes& f) {
        if (f.size() == COMMAND_FRAME_LENGTH && f[0] == ESC && f[1] == CMD_FILES) {
            to_pc.push_back(Bytes{SYN});
            to_pc.push_back(Bytes{CODE_C});
        } else if (f.size() == BLOCK_FRAME_LENGTH && f[0] == SOH) {
            if (f[1] == 1) fetched.emplace_back();
            fetched.back().insert(fetched.back().end(), f.begin() + 3, f.begin() + 259);
            to_pc.push_back(Bytes{ACK});
        } else if (f == Bytes{EOT}) {
            to_pc.push_back(Bytes{ACK});
            to_pc.push_back(Bytes{CODE_C});  // ready for another file, or for the end
        } else if (f == Bytes{BLANK} && ++end_blanks % 3 == 0) {
            advance();
        }
    }

    Bytes to_send_;
    std::string mask_;
    Step step_ = Step::version;
    std::size_t next_block_ = 1;
    int cans_ = 0;
};

// The link: a frame is taken at once, and a receive attempt gives the next
// frame the Spectrum has queued. A frame waiting is a start request that a
// listen poll answers, and the next receive attempt completes; counts keep
// the contract: one attempt per receive_frame, every wait a number of them.
class MemoryLink final : public Link {
public:
    explicit MemoryLink(FrameSpectrum& spectrum) : spectrum_(spectrum) {}

    void open() override { ++opened; }
    bool receive_frame(Frame& frame) override {
        ++attempts;
        answered_ = false;
        if (spectrum_.to_pc.empty()) return false;
        const Bytes f = spectrum_.to_pc.front();
        spectrum_.to_pc.pop_front();
        frame.length = static_cast<std::uint16_t>(f.size());
        std::copy(f.begin(), f.end(), frame.payload.begin());
        frame.payload[frame.length] = 0;
        return true;
    }
    bool send_frame(const Frame& frame) override {
        if (frame.length > MAX_PAYLOAD) host::broken_contract("send_frame with a length above MAX_PAYLOAD");
        spectrum_.take(Bytes(frame.payload.begin(), frame.payload.begin() + frame.length));
        return true;
    }
    bool listen_for_start() override {
        if (spectrum_.to_pc.empty() || answered_) return false;
        answered_ = true;
        ++requests_;
        return false;
    }
    bool await_start() override { return !spectrum_.to_pc.empty(); }
    std::uint16_t start_requests() const override { return requests_; }
    bool start_answered() const override { return answered_; }

    int opened = 0;
    std::uint64_t attempts = 0;

private:
    FrameSpectrum& spectrum_;
    bool answered_ = false;
    std::uint16_t requests_ = 0;
};

std::string text_of(const Bytes& image) {
    const std::size_t length = image[11] | image[12] << 8;
    return std::string(image.begin() + 17, image.begin() + 17 + static_cast<std::ptrdiff_t>(length));
}

class FrameLink : public ServerTest {};

TEST_F(FrameLink, AFrameLevelLinkServesAWholeSession) {
    disk.tree.file("NOTES.TXT", "notes for the Spectrum\r\n");
    const Bytes game = sim::make_image("GAME", 'C', Bytes(700, 0x5A));
    FrameSpectrum spectrum(game, "*.TXT");
    MemoryLink link(spectrum);
    sim::SimClock clock;
    sim::SimConsole console;
    console.on_key_test([&spectrum](sim::SimConsole& c) {
        if (spectrum.done() && spectrum.to_pc.empty()) c.press(' ');
    });
    Session s(link, {sim.cable, clock, console, disk.faulty, shell});
    char name[] = "tov";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(run_program(s, 1, argv), 0);

    EXPECT_TRUE(spectrum.done());
    EXPECT_EQ(link.opened, 1);
    EXPECT_EQ(sim.cable.port_ops(), 0u) << "nothing went by the port";
    EXPECT_EQ(spectrum.version.substr(0, 33), PROGRAM_TITLE);
    // The file to the PC: stored whole, and acknowledged three times after its EOT.
    EXPECT_EQ(read_file(disk.tree.path("GAME____.$C")), std::string(game.begin(), game.end()));
    EXPECT_EQ(spectrum.stored_acks, 3);
    // The file from the PC, then the catalogue, each a batch of one ended by three blanks.
    ASSERT_EQ(spectrum.fetched.size(), 2u);
    EXPECT_EQ(text_of(spectrum.fetched[0]), "notes for the Spectrum\r\n");
    EXPECT_EQ(std::string(spectrum.fetched[1].begin(), spectrum.fetched[1].begin() + 8), "PC-CAT  ");
    const std::string catalogue = text_of(spectrum.fetched[1]);
    EXPECT_NE(catalogue.find("GAME____.$C  785\r"), std::string::npos) << catalogue;
    EXPECT_NE(catalogue.find("NOTES   .TXT 24\r"), std::string::npos) << catalogue;
    EXPECT_EQ(spectrum.end_blanks, 6);
    const std::string log = console.output();
    for (const char* line : {" ask version ", " in file(s) ", " out file(s) ", " transmit catalogue ", " End programm "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The waits are counts of receive attempts: each batch the PC sends begins
    // with a drain, a window of DRAIN_ATTEMPTS attempts on a quiet line.
    EXPECT_GT(link.attempts, 2u * DRAIN_ATTEMPTS);
}

}  // namespace
}  // namespace tov::test
