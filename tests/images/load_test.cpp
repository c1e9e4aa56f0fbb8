// Loading PC files into the transfer buffer as file images.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "images/image.h"
#include "images_fixture.h"
#include "protocol/codes.h"

namespace tov::test {
namespace {

// Adds two checks to the images' session: that the rest of the buffer is clear, and that a load
// was refused with its message.
class Load : public ImagesTest {
protected:
    // Looks through to the end of the whole buffer, not just of the last sector, so one byte left
    // by an earlier file is enough to fail.
    bool buffer_zero_from(std::size_t offset) const {
        return std::all_of(session.transfer_buffer.begin() + static_cast<std::ptrdiff_t>(offset), session.transfer_buffer.end(),
                           [](std::uint8_t b) { return b == 0; });
    }
    void expect_refused(const char* name) {
        // Without this, the message of an earlier refusal would satisfy the search below when
        // several names are tried in one test.
        sim.console.clear_output();
        EXPECT_FALSE(load_file(session, name)) << name;
        EXPECT_NE(sim.console.output().find(" File too long  or  No file"), std::string::npos) << name;
    }
};

// Hobeta images by every sign but their checksum, made from a real image the
// way other tools leave them.
std::string with_checksum(std::string file, std::uint16_t checksum) {
    // The checksum is stored low byte first. The file was passed by value, so the caller's image
    // keeps its own checksum.
    file[host::HOBETA_CHECKSUM] = static_cast<char>(checksum & 0xFF);
    file[host::HOBETA_CHECKSUM + 1] = static_cast<char>(checksum >> 8);
    return file;
}

// The header's checksum formula with a chosen byte count; the real one covers 15 bytes. Each byte
// is made unsigned first, so that codes from 0x80 up do not subtract. For "AB" and count 2 it
// gives 65 * 257 + 0 + 66 * 257 + 1 = 33668.
std::uint16_t sum_over(const std::string& file, int count) {
    std::uint16_t sum = 0;
    for (int i = 0; i < count; ++i) sum = static_cast<std::uint16_t>(sum + static_cast<std::uint8_t>(file[i]) * 257 + i);
    return sum;
}

TEST_F(Load, RealHobetaImagesGoAsTheyStandWithAValidHeader) {
    struct Case {
        std::string name;
        std::string file;
    };
    std::vector<Case> cases;
    // The order matters: the altered images below are made from cases[0] and cases[1].
    for (const char* name : {"f_loader.hob", "hello.$C", "cc2020in.$C"}) {
        std::string file = read_file(fixture_dir() + "/" + name);
        ASSERT_FALSE(file.empty()) << "missing fixture " << name;
        cases.push_back({name, file});
    }
    for (const char* name : {"Quiet.$c", "pixfx.$C", "fire.$C"}) {
        std::string file = read_file(fixture_dir("trd") + "/" + name);
        ASSERT_FALSE(file.empty()) << "missing fixture " << name;
        cases.push_back({name, file});
    }
    // Copies, not references: the push_back calls below may move the vector's elements.
    const std::string hello = cases[1].file;
    const std::string loader = cases[0].file;
    // One header byte edited after the checksum was written: the checksum is stale.
    std::string stale = hello;
    stale[1] = 'E';
    cases.push_back({"stale.$b", stale});
    // The same sum taken over bytes 0-12 only.
    cases.push_back({"sum13.$B", with_checksum(hello, sum_over(hello, 13))});
    // A checksum that no formula gives, on an image of seven sectors.
    cases.push_back({"nomatch.$b", with_checksum(loader, 0x9C00)});
    // The last three cases are the altered ones. If one had a valid checksum by chance, it would
    // no longer test recognition by the other signs.
    for (std::size_t i = cases.size() - 3; i < cases.size(); ++i) {
        const auto* header = reinterpret_cast<const std::uint8_t*>(cases[i].file.data());
        ASSERT_FALSE(host::hobeta_header_is_valid(header)) << cases[i].name << " must carry a wrong checksum";
    }
    for (const Case& c : cases) {
        const char* name = c.name.c_str();
        const std::string& file = c.file;
        disk.tree.file(name, file);
        session.transfer_buffer.fill(0xEE);  // what an earlier file left
        ASSERT_TRUE(load_file(session, name)) << name;
        // This holds for the altered images too, so loading must put a right checksum in the
        // buffer.
        EXPECT_TRUE(host::hobeta_header_is_valid(session.transfer_buffer.data())) << name;
        // Everything but the checksum is the file itself.
        EXPECT_EQ(image_bytes(0, 15), file.substr(0, 15)) << name;
        // Bytes 15 and 16, the checksum, are left out of both comparisons because they may differ
        // from the file.
        EXPECT_EQ(image_bytes(17, file.size() - 17), file.substr(17)) << name;
        EXPECT_TRUE(buffer_zero_from(file.size())) << name;
        EXPECT_EQ(read_file(disk.tree.path(name)), file) << "the file itself stays as it was";
    }
}

TEST_F(Load, AFileThatCannotBeReadSaysWhyOnStderrAndATooLongOneDoesNot) {
    disk.tree.file("HUGE.TXT", std::string(MAX_IMAGE_SIZE + 1, 'x'));
    // One capture spans both refusals, so a line printed for HUGE.TXT would break the exact
    // comparison below.
    testing::internal::CaptureStderr();
    expect_refused("NONE.TXT");
    expect_refused("HUGE.TXT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tov: cannot read C:\\NONE.TXT: No such file or directory\n");
}

TEST_F(Load, PlainFileGetsAMadeHeaderAndFollowsIt) {
    disk.tree.file("NOTES.TXT", "hello, world");
    // Stale bytes everywhere, so the zeros checked at the end must come from the load itself.
    session.transfer_buffer.fill(0xEE);
    ASSERT_TRUE(load_file(session, "NOTES.TXT"));
    const std::uint8_t* h = session.transfer_buffer.data();
    // The name has nine characters and the field holds eight, so the last T is lost.
    EXPECT_EQ(std::string(h, h + 8), "NOTES.TX");
    EXPECT_EQ(h[host::HOBETA_TYPE], 'C');
    EXPECT_EQ(host::get_word(h + host::HOBETA_START), 0);
    EXPECT_EQ(host::get_word(h + host::HOBETA_LENGTH), 12);
    EXPECT_EQ(h[host::HOBETA_SECTORS], 1);
    EXPECT_EQ(image_bytes(17, 12), "hello, world");
    // The data ends at offset 29; the rest of its only sector must be zero as well.
    EXPECT_TRUE(buffer_zero_from(17 + 12));
}

TEST_F(Load, AFileInADirectoryIsNamedByItsBareName) {
    disk.tree.file("GAMES/PLAIN.BIN", "x");
    ASSERT_TRUE(load_file(session, "C:\\GAMES\\PLAIN.BIN"));
    // Neither the drive nor the directory gets into the header; PLAIN.BIN is then cut to eight
    // characters.
    EXPECT_EQ(image_bytes(0, 8), "PLAIN.BI");
}

TEST_F(Load, ShortFilesAreNeverImages) {
    // 16 bytes that, with a zero 17th byte, would pass the checksum test.
    make_header(session.transfer_buffer.data(), "AAAAAAAA", 0);
    // Copied out before load_file, which overwrites the same buffer.
    std::string header(session.transfer_buffer.begin(), session.transfer_buffer.begin() + 17);
    disk.tree.file("SHORT.$C", header.substr(0, 16));
    // The name looks like an image's, but 16 bytes cannot hold a 17-byte header, so the file loads
    // as plain data behind a made one.
    ASSERT_TRUE(load_file(session, "SHORT.$C"));
    EXPECT_EQ(session.transfer_buffer[host::HOBETA_LENGTH], 16);  // made header for 16 bytes
    EXPECT_EQ(image_bytes(17, 16), header.substr(0, 16));
}

TEST_F(Load, SizeLimits) {
    // The largest plain file: 255 sectors of 256 bytes, 65280 in all.
    std::string plain_max(MAX_PLAIN_SIZE, 'p');
    disk.tree.file("PLAIN.MAX", plain_max);
    ASSERT_TRUE(load_file(session, "PLAIN.MAX"));
    EXPECT_EQ(session.transfer_buffer[host::HOBETA_SECTORS], 255);

    // The largest image is the same data with its header in front: 17 + 65280 = 65297 bytes.
    sim::Bytes image = sim::make_image("BIG", 'C', sim::Bytes(MAX_PLAIN_SIZE, 'h'));
    ASSERT_EQ(image.size(), static_cast<std::size_t>(MAX_IMAGE_SIZE));
    disk.tree.file("BIG.$C", as_string(image));
    ASSERT_TRUE(load_file(session, "BIG.$C"));
    EXPECT_EQ(image_bytes(0, image.size()), as_string(image));

    disk.tree.file("PLAIN.ONE", std::string(MAX_PLAIN_SIZE + 1, 'p'));   // needs 256 sectors
    // An image of this size would load, but these bytes are no image, so the lower plain limit
    // applies.
    disk.tree.file("PLAIN.TOP", std::string(MAX_IMAGE_SIZE, 'p'));
    disk.tree.file("PLAIN.BIG", std::string(MAX_IMAGE_SIZE + 1, 'p'));
    image.push_back(0);
    disk.tree.file("BIG2.$C", as_string(image));  // a valid header, one byte too long
    for (const char* name : {"PLAIN.ONE", "PLAIN.TOP", "PLAIN.BIG", "BIG2.$C", "MISSING.TXT"}) expect_refused(name);
}

TEST_F(Load, RefusalSendsTheCanBurst) {
    // The peer's script is set up before the refusal, so that it is there to hear the ten CAN
    // codes.
    sim.cable.run([](sim::Peer& peer) {
        for (int i = 0; i < 10; ++i) peer.expect_code(CAN);
    });
    expect_refused("MISSING.TXT");
}

TEST_F(Load, AReadThatFailsIsRefused) {
    disk.tree.file("DATA.BIN", std::string(3000, 'd'));
    // The first read call fails. The file exists and its 3000 bytes are within the limits, so
    // nothing else can cause the refusal.
    disk.faulty.fail_call(sim::FileCall::read, 1);
    expect_refused("DATA.BIN");
}

}  // namespace
}  // namespace tov::test
