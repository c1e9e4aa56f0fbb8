// The D command: the listing of the current directory as the file PC-CAT.
#include <gtest/gtest.h>

#include "host/pure/cp866.h"
#include "images/image.h"
#include "server/catalogue.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

class Catalogue : public ServerTest {
protected:
    sim::FetchOutcome fetch() {
        sim::FetchOutcome outcome;
        sim.cable.run([&](sim::Peer& peer) { outcome = sim::receive_batch(peer); });
        send_catalogue(session);
        sim.cable.read_status();
        sim.cable.close();
        return outcome;
    }
    static std::string text_of(const sim::Bytes& image) {
        std::uint16_t length = static_cast<std::uint16_t>(image[11] | image[12] << 8);
        return std::string(image.begin() + 17, image.begin() + 17 + length);
    }
};

TEST_F(Catalogue, ListsNormalFilesInColumns) {
    disk.tree.dir("ZX");
    disk.files.change_dir("ZX");
    disk.tree.file("ZX/README.TXT", std::string(1234, 'r'));
    disk.tree.file("ZX/GAME.$C", std::string(529, 'g'));
    disk.tree.file("ZX/NOTES", "");
    disk.tree.file("ZX/EIGHTCHR.ABC", "12");
    disk.tree.file("ZX/HUGE.BIN", std::string(70000, 'h'));  // too large to send, listed all the same
    disk.tree.file("ZX/.hidden", "h");
    disk.tree.dir("ZX/SUBDIR");
    auto o = fetch();
    ASSERT_EQ(o.images.size(), 1u) << o.failure;
    const sim::Bytes& image = o.images[0];
    EXPECT_EQ(std::string(image.begin(), image.begin() + 9), "PC-CAT  C");
    std::string text = text_of(image);
    EXPECT_EQ(text,
              " -= C:\\ZX =-\r"
              "EIGHTCHR.ABC 2\r"
              "GAME    .$C  529\r"
              "HUGE    .BIN 70000\r"
              "NOTES        0\r"
              "README  .TXT 1234\r");
    EXPECT_EQ(image[14], (text.size() + 255) / 256);  // sectors
    EXPECT_EQ(sim::header_checksum(image.data()), image[15] | image[16] << 8);
    EXPECT_TRUE(o.ended);
    // The console shows the file without a DOS name, on a line of its own.
    EXPECT_NE(screen().find("\n  PC-CAT  <C>   1  ok."), std::string::npos) << sim::utf8(screen());
    EXPECT_TRUE(screen().ends_with(" end transmit"));
}

TEST_F(Catalogue, AnEmptyDirectoryStillSendsItsFirstLine) {
    auto o = fetch();
    ASSERT_EQ(o.images.size(), 1u);
    EXPECT_EQ(text_of(o.images[0]), " -= C:\\ =-\r");
    EXPECT_EQ(o.images[0][14], 1);
    // Nothing of an earlier image travels behind the text.
    EXPECT_EQ(o.final_blocks[0], sim::Bytes(256, 0));
}

TEST_F(Catalogue, TheTextStopsAtItsLimit) {
    for (int i = 0; i < 4400; ++i) {  // 15 bytes a line
        char name[16];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        disk.tree.file(name, "");
    }
    // Listing only: the peer is not there, so the command frame goes unanswered.
    send_catalogue(session);
    const auto& transfer_buffer = session.transfer_buffer;
    std::uint16_t length = static_cast<std::uint16_t>(transfer_buffer[11] | transfer_buffer[12] << 8);
    EXPECT_GE(length, 65000);
    EXPECT_LE(length, 65023);
    EXPECT_EQ(transfer_buffer[17 + length], 0);
    EXPECT_EQ(transfer_buffer[17 + length - 1], '\r');
}

}  // namespace
}  // namespace tov::test
