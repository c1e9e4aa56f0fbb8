// Sending the image in the transfer buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "host/pure/cp866.h"
#include "images/send.h"
#include "images_fixture.h"
#include "protocol/codes.h"

namespace tov::test {
namespace {

using sim::Bytes;

// The peer asks for one file and acknowledges every frame until the EOT.
// The frames go into `frames` as they come: the PC may end the run before
// the script returns.
void take_one_file(sim::Peer& peer, std::vector<Bytes>& frames, sim::SimClock* clock = nullptr,
                   int advance_seconds = 0) {
    peer.send_code(CODE_C);
    // The bound ends the loop if no EOT comes. The largest image used here, 255 sectors, makes 256
    // blocks and an EOT, 257 frames in all.
    for (int i = 0; i < 300; ++i) {
        Bytes f = peer.expect_frame();
        frames.push_back(f);
        // The clock moves before the first block is acknowledged, so the added seconds fall inside
        // the transfer.
        if (clock != nullptr && frames.size() == 1) clock->advance_ms(static_cast<std::uint64_t>(advance_seconds) * 1000);
        peer.send_code(ACK);
        // The EOT has its ACK by now; leaving earlier would keep the sender waiting for one.
        if (f == Bytes{EOT}) break;
    }
}

// An image takes 250 bytes plus 256 for each sector and goes out in blocks of 256, so the last
// block always has 6 bytes left to fill.
class Send : public ImagesTest {
protected:
    // An image of `sectors` sectors whose every byte says where it stands.
    void place_image(std::uint8_t sectors) {
        // The page number i >> 8 makes pages differ: without it byte 256 would repeat byte 0, as
        // 256 * 13 is 0 modulo 256. A block taken from the wrong page would then pass unnoticed.
        for (std::size_t i = 0; i < session.transfer_buffer.size(); ++i) session.transfer_buffer[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
        // The header goes in after the pattern, which would otherwise overwrite it. 255 sectors
        // give 65280, which still fits 16 bits.
        make_header(session.transfer_buffer.data(), "FILE.TXT", static_cast<std::uint16_t>(sectors * 256));
    }
    // The data starts behind three leading bytes. The frame must hold at least 259 bytes, so an
    // EOT frame must not be passed.
    static Bytes data_of(const Bytes& block) { return Bytes(block.begin() + 3, block.begin() + 259); }
    Bytes image_at(std::size_t from, std::size_t count) const {
        return Bytes(session.transfer_buffer.begin() + static_cast<std::ptrdiff_t>(from),
                     session.transfer_buffer.begin() + static_cast<std::ptrdiff_t>(from + count));
    }
};

TEST_F(Send, BlocksOfAFourSectorImage) {
    place_image(4);
    std::vector<Bytes> frames;
    sim.cable.run([&](sim::Peer& peer) { take_one_file(peer, frames); });
    ASSERT_TRUE(send_image(session, "FILE.TXT"));
    sim.cable.close();
    ASSERT_EQ(frames.size(), 6u);  // blocks 1 to 5 and EOT
    for (std::size_t k = 1; k <= 5; ++k) {
        // The expected frame is built from the received data, so this checks only the bytes around
        // the data; the data itself is compared with the image below.
        EXPECT_EQ(frames[k - 1], sim::block_frame(static_cast<std::uint8_t>(k), data_of(frames[k - 1]).data())) << k;
    }
    for (std::size_t k = 1; k <= 4; ++k) EXPECT_EQ(data_of(frames[k - 1]), image_at((k - 1) * 256, 256)) << k;
    Bytes final_block = image_at(1024, 250);
    // The 6 bytes behind the image's end repeat what block 4 had in the same place: offsets 250 to
    // 255 of a block that starts at 768 are 1018 to 1023.
    Bytes repeated = image_at(1018, 6);
    final_block.insert(final_block.end(), repeated.begin(), repeated.end());
    EXPECT_EQ(data_of(frames[4]), final_block);
    EXPECT_EQ(frames[5], Bytes{EOT});
}

TEST_F(Send, TheLastOf255BlocksGoesAsBlockZero) {
    place_image(255);
    std::vector<Bytes> frames;
    sim.cable.run([&](sim::Peer& peer) { take_one_file(peer, frames); });
    ASSERT_TRUE(send_image(session, ""));
    sim.cable.close();
    ASSERT_EQ(frames.size(), 257u);
    EXPECT_EQ(frames[254][1], 255);
    // The 256th block: its number wraps from 255 to 0, and the byte after it is the complement,
    // 0xFF.
    EXPECT_EQ(frames[255][1], 0);
    EXPECT_EQ(frames[255][2], 0xFF);
    EXPECT_EQ(data_of(frames[255]).size(), 256u);
}

TEST_F(Send, AnImageWithoutSectorsIsOneBlockWithNothingStale) {
    place_image(0);
    std::memset(session.tx.payload.data(), 0xEE, session.tx.payload.size());  // an earlier frame's bytes
    std::vector<Bytes> frames;
    sim.cable.run([&](sim::Peer& peer) { take_one_file(peer, frames); });
    ASSERT_TRUE(send_image(session, ""));
    sim.cable.close();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][1], 1);
    Bytes expected = image_at(0, 250);
    // With no block before this one to repeat, the 6 filling bytes must be zero, not the 0xEE set
    // above.
    expected.resize(256, 0);
    EXPECT_EQ(data_of(frames[0]), expected);
    EXPECT_EQ(screen_text(sim.console.output()), "  FILE.TXT<C>   0  ok.  0 сек CPS=0"_cp866);
}

TEST_F(Send, ConsoleLineOfTheWorkedExample) {
    place_image(4);
    sim.clock.set_port_op_ns(0);  // time passes only when the peer says so
    std::vector<Bytes> frames;
    sim.cable.run([&](sim::Peer& peer) { take_one_file(peer, frames, &sim.clock, 2); });
    ASSERT_TRUE(send_image(session, "FILE.TXT"));
    // Four sectors in 2 seconds: 4 * 256 / 2 = 512.
    EXPECT_EQ(screen_text(sim.console.output()),
              "\nMS-DOS file: FILE    .TXT  FILE.TXT<C>   4  ok.  2 сек CPS=512"_cp866);
    // The counter runs over the last three columns.
    EXPECT_NE(sim.console.output().find("\b\b\b  1\b\b\b  2\b\b\b  3\b\b\b  4\b\b\b ok."), std::string::npos);
}

TEST_F(Send, NamesThatFillTheirColumnsGetNoBlanks) {
    place_image(1);
    std::vector<Bytes> frames;
    sim.cable.run([&](sim::Peer& peer) { take_one_file(peer, frames); });
    ASSERT_TRUE(send_image(session, "ABCDEFGH.$CC"));
    // The 28 characters are the line feed, 13 of label, 12 of name and the two blanks that follow.
    EXPECT_EQ(screen_text(sim.console.output()).substr(0, 28), "\nMS-DOS file: ABCDEFGH.$CC  ");
}

TEST_F(Send, SpeedWhenNoSecondPassed) {
    // Zero seconds gives the same speed as one second, 4 * 256 = 1024, instead of a division by
    // zero.
    EXPECT_EQ(transfer_speed(4, 0), 1024);
    EXPECT_EQ(transfer_speed(255, 0), 65280);  // not wrapped into a negative 16-bit value
    EXPECT_EQ(transfer_speed(255, 1), 65280);
    // 1024 / 3 is rounded down.
    EXPECT_EQ(transfer_speed(4, 3), 341);
}

TEST_F(Send, NoCMeansNothingIsSent) {
    place_image(1);
    sim.cable.run([](sim::Peer& peer) {
        // ACK is a valid code but no request for a file, so the sender must not take it for the C.
        for (int i = 0; i < 20; ++i) peer.send_code(ACK);
    });
    EXPECT_FALSE(send_image(session, "FILE.TXT"));
    // The line with the file name must not appear when the peer never asked.
    EXPECT_EQ(screen_text(sim.console.output()).find("MS-DOS"), std::string::npos);
    EXPECT_NE(sim.console.output().find("не отвечает"_cp866), std::string::npos);
}

TEST_F(Send, EotAnsweredWithNakIsSentAgain) {
    place_image(0);
    int eots = 0;
    sim.cable.run([&](sim::Peer& peer) {
        peer.send_code(CODE_C);
        peer.expect_frame();
        peer.send_code(ACK);
        for (int i = 0; i < 3; ++i) {
            peer.expect_code(EOT);
            // Counted before the answer, since the last ACK lets send_image return while the
            // script may still be running.
            ++eots;
            // Two NAKs and then an ACK make three EOTs.
            peer.send_code(i < 2 ? NAK : ACK);
        }
    });
    EXPECT_TRUE(send_image(session, ""));
    EXPECT_EQ(eots, 3);
}

}  // namespace
}  // namespace tov::test
