// The O command: files by mask, as one batch.
#include <gtest/gtest.h>

#include "host/pure/cp866.h"
#include "protocol/codes.h"
#include "server/send_matching.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

std::string content(std::size_t n, char seed = 'a') {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// The image the peer must receive for a plain PC file: a made header and the bytes.
std::string plain_image(const std::string& name, const std::string& data) {
    Bytes image = sim::make_image(name, 'C', Bytes(data.begin(), data.end()));
    return std::string(image.begin(), image.end());
}

class SendMatching : public ServerTest {
protected:
    // Serves an O command for `mask` while `host`'s Spectrum takes the batch.
    sim::FetchOutcome fetch(Session& s, SimHost& host, const char* mask) {
        sim::FetchOutcome outcome;
        host.cable.run([&](sim::Peer& peer) { outcome = sim::receive_batch(peer); });
        argument = mask;
        send_matching(s, argument.data());
        host.cable.read_status();
        host.cable.close();
        return outcome;
    }
    sim::FetchOutcome fetch(const char* mask) { return fetch(session, sim, mask); }
    static std::vector<std::string> names_of(const sim::FetchOutcome& o) {
        std::vector<std::string> names;
        for (const auto& image : o.images) names.emplace_back(image.begin(), image.begin() + 8);
        return names;
    }
};

TEST_F(SendMatching, SendsSuitableFilesSortedByTheirBytes) {
    disk.tree.file("AB.TXT", content(10));
    disk.tree.file("A.TXT", content(300, 'b'));
    disk.tree.file("A", content(5, 'c'));
    disk.tree.file("EMPTY.TXT", "");
    disk.tree.file("PLAIN.TOP", content(65297));  // plain, would need 256 sectors
    disk.tree.file("HUGE.TXT", content(65298));
    disk.tree.file("Б.TXT", content(3, 'd'));     // CP866 0x81 sorts after every Latin letter
    auto o = fetch("*.*");
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.announced, 4);
    EXPECT_EQ(names_of(o), (std::vector<std::string>{"A       ", "A.TXT   ", "AB.TXT  ", "\x81.TXT   "}));
    ASSERT_EQ(o.images.size(), 4u);
    EXPECT_EQ(std::string(o.images[1].begin(), o.images[1].end()), plain_image("A.TXT", content(300, 'b')));
    EXPECT_TRUE(o.ended);
    EXPECT_NE(screen().find("\n     Маска=*.*     Число файлов=4"_cp866), std::string::npos) << sim::utf8(screen());
    EXPECT_TRUE(screen().ends_with(" end transmit"));
    // Each of the three blanks waits 50 ms first.
    std::vector<std::uint16_t> delays = sim.trace.delays();
    std::vector<std::uint16_t> long_delays;
    for (auto d : delays) if (d != 0) long_delays.push_back(d);
    EXPECT_EQ(long_delays, (std::vector<std::uint16_t>{50, 50, 50}));
    EXPECT_TRUE(disk.tree.has("A.TXT"));  // ERASE off: nothing deleted
}

TEST_F(SendMatching, TheLargestImageGoesWhereAPlainFileOfItsSizeCannot) {
    Bytes image = sim::make_image("BIG", 'C', Bytes(65280, 7));
    disk.tree.file("BIG.$C", std::string(image.begin(), image.end()));
    disk.tree.file("PLAIN.TOP", content(65297));
    auto o = fetch("*.*");
    ASSERT_EQ(o.images.size(), 1u);
    EXPECT_EQ(o.images[0], image);
}

TEST_F(SendMatching, MasksFollowDosRules) {
    for (const char* name : {"GAME.$C", "GAME.$B", "TOOL.$C", "README", "README.TXT"}) disk.tree.file(name, "x");
    struct Case {
        const char* mask;
        std::vector<std::string> sent;
    } cases[] = {
        {"*.$C", {"GAME.$C ", "TOOL.$C "}},
        {"game.*", {"GAME.$B ", "GAME.$C "}},
        {"README", {"README  "}},
        {"????.$?", {"GAME.$B ", "GAME.$C ", "TOOL.$C "}},
    };
    for (const Case& c : cases) {
        SimHost host;
        Session s(host.link, services(host));
        EXPECT_EQ(names_of(fetch(s, host, c.mask)), c.sent) << c.mask;
    }
}

TEST_F(SendMatching, NoFilesSendsNothing) {
    disk.tree.file("NOTES.TXT", "x");
    auto o = fetch("*.$C");
    EXPECT_EQ(o.announced, -1);
    EXPECT_TRUE(sim.cable.received().empty());
    EXPECT_TRUE(screen().ends_with("\n     Маска=*.$C     Нет файлов!"_cp866));
}

TEST_F(SendMatching, AtMost128FilesAreListed) {
    for (int i = 0; i < 130; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.DAT", i);
        disk.tree.file(name, "z");
    }
    auto o = fetch("*.DAT");
    EXPECT_EQ(o.announced, 128);
    ASSERT_EQ(o.images.size(), 128u);
    EXPECT_EQ(std::string(o.images.back().begin(), o.images.back().begin() + 8), "F127.DAT");
}

TEST_F(SendMatching, EraseDeletesEachFileOnceThePeerHasIt) {
    session.settings.erase = true;
    for (const char* name : {"ONE.TXT", "TWO.TXT", "XTRA.TXT"}) disk.tree.file(name, content(600));
    // The peer takes the first file and breaks off in the second.
    sim.cable.run([&](sim::Peer& peer) {
        peer.expect_frame(sim::SPECTRUM_WAIT);
        peer.send_code(SYN);
        peer.send_code(CODE_C);
        for (int k = 0; k < 5; ++k) {  // four blocks and EOT
            peer.expect_frame();
            peer.send_code(ACK);
        }
        EXPECT_FALSE(disk.tree.has("ONE.TXT")) << "deleted once its EOT was acknowledged";
        peer.send_code(CODE_C);
        peer.expect_frame();
        EXPECT_TRUE(disk.tree.has("TWO.TXT"));
        peer.send_code(CAN);
    });
    argument = "*.TXT";
    send_matching(session, argument.data());
    sim.cable.read_status();
    sim.cable.close();
    EXPECT_FALSE(disk.tree.has("ONE.TXT"));
    EXPECT_TRUE(disk.tree.has("TWO.TXT"));
    EXPECT_TRUE(disk.tree.has("XTRA.TXT"));
    EXPECT_FALSE(screen().ends_with(" end transmit"));
}

// Deleting a file must not move the short names of those still to come.
TEST_F(SendMatching, EraseSendsAndDeletesEachFileByItsListedName) {
    struct Case {
        std::vector<std::string> files;  // each file's content is its own name
        std::vector<std::string> sent;   // the header names, in order
        std::vector<std::string> kept;
    } cases[] = {
        {{"long file a.txt", "long file b.txt", "long file c.txt", "other.txt"},
         {"LONGFI~1", "LONGFI~2", "LONGFI~3"},
         {"other.txt"}},
        {{"LONGFI~1.TXT", "long file.txt"}, {"LONGFI~1", "LONGFI~2"}, {}},
    };
    for (const Case& c : cases) {
        SimHost host;
        Disk d;
        Session s(host.link, services(host, d));
        s.settings.erase = true;
        for (const std::string& name : c.files) d.tree.file(name, name);
        sim::FetchOutcome o = fetch(s, host, "LONG*.TXT");
        EXPECT_EQ(o.failure, "");
        EXPECT_TRUE(o.ended);
        EXPECT_EQ(names_of(o), c.sent);
        for (std::size_t i = 0; i < o.images.size() && i < c.sent.size(); ++i) {
            std::string real = c.files[i];
            EXPECT_EQ(std::string(o.images[i].begin() + 17, o.images[i].begin() + 17 + real.size()), real) << c.sent[i];
            EXPECT_FALSE(d.tree.has(real)) << real;
        }
        for (const std::string& name : c.kept) EXPECT_TRUE(d.tree.has(name)) << name;
    }
}

TEST_F(SendMatching, AMaskWithADirectoryWorksInThatDirectory) {
    session.settings.erase = true;
    disk.tree.file("GAMES/ELITE.$C", content(100, 'e'));
    disk.tree.file("ELITE.$C", "the one in the current directory");
    auto o = fetch("C:\\games\\*.$c");
    ASSERT_EQ(o.images.size(), 1u);
    EXPECT_EQ(std::string(o.images[0].begin(), o.images[0].end()), plain_image("ELITE.$C", content(100, 'e')));
    EXPECT_FALSE(disk.tree.has("GAMES/ELITE.$C"));
    EXPECT_EQ(read_file(disk.tree.path("ELITE.$C")), "the one in the current directory");
    EXPECT_NE(screen().find("\nMS-DOS file: ELITE   .$C  "), std::string::npos) << sim::utf8(screen());
}

TEST_F(SendMatching, LongNamesTravelUnderTheirShortNames) {
    disk.tree.file("a long file name.text", content(40));
    auto o = fetch("*.*");
    ASSERT_EQ(o.images.size(), 1u);
    std::string header(o.images[0].begin(), o.images[0].begin() + 8);
    EXPECT_EQ(header, "ALONGF~1");

    SimHost again;
    Session s(again.link, services(again));
    sim::FetchOutcome by_short_name = fetch(s, again, "alongf~1.tex");
    ASSERT_EQ(by_short_name.images.size(), 1u);
    EXPECT_EQ(by_short_name.images[0], o.images[0]);
}

// On a drive that is a TR-DOS image the batch sends the image's files and,
// with ERASE on, deletes each the TR-DOS way once the peer has it, by the
// name the batch's listing gave it.
TEST_F(SendMatching, AnImageDriveSendsItsFilesAndErasesThemTheTrdosWay) {
    std::string hello = read_file(fixture_dir("trd") + "/hello.trd");
    std::string code = read_file(fixture_dir("trd") + "/hello.$C");
    // A fourth file, "HELLO" C: the same DOS name but for letter case, so listed as HELLO.$C0.
    hello.replace(3 * 16, 16, std::string("HELLO   C\0\x61\x18\0\x01\x0a\x03", 16));
    hello[0x8E1] = 0x0B;  // first free: track 3, sector 11
    hello[0x8E4] = 4;
    hello[0x8E5] = static_cast<char>(0xC5);
    hello.replace(58 * 256, 256, hello.substr(57 * 256, 256));
    disk.tree.file("disk.trd", hello);
    ASSERT_EQ(disk.files.map_image('D', disk.tree.path("disk.trd")), "");
    disk.files.select_drive(3);
    session.settings.erase = true;
    auto o = fetch("*.$C*");
    EXPECT_EQ(o.failure, "");
    ASSERT_EQ(o.images.size(), 2u);
    std::string upper = code;
    upper.replace(0, 5, "HELLO");
    unsigned sum = 0;
    for (int i = 0; i < 15; ++i) sum += static_cast<unsigned char>(upper[i]);
    upper[15] = static_cast<char>((sum * 257 + 105) & 0xFF);
    upper[16] = static_cast<char>(((sum * 257 + 105) >> 8) & 0xFF);
    EXPECT_EQ(std::string(o.images[0].begin(), o.images[0].end()), upper);  // HELLO.$C0 sorts first
    EXPECT_EQ(std::string(o.images[1].begin(), o.images[1].end()), code);
    // Each was the catalogue's last entry when it was erased, so each gave
    // its entry and its sector back: HELLO first, then hello.
    std::string after = read_file(disk.tree.path("disk.trd"));
    EXPECT_EQ(after[2 * 16], 0x00);
    EXPECT_EQ(after[3 * 16], 0x00);
    EXPECT_EQ(after[0x8F4], 0) << "no entry is left deleted";
    EXPECT_EQ(after.substr(0x8E1, 6), std::string("\x09\x03\x16\x02\xC7\x09", 6))
        << "first free 3/9 (sector 57), 2 files, 2,503 free";
    EXPECT_EQ(after.substr(16 * 256), hello.substr(16 * 256)) << "the data stay";
}

}  // namespace
}  // namespace tov::test
