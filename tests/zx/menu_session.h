// The Spectrum program's sessions as the tests drive them, whichever cable
// carries them (tov-zx on the virtual cable, or tov-bridge-sim through the
// bridge's firmware): the key script with pictures of the screen between
// its steps, reading back the emulated disk, and the session of every menu
// item, its files laid out, its keys and what it must leave behind. A menu
// item added to that session is driven through every cable.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host/pure/trdos_image.h"
#include "spectrum_screen.h"
#include "support/temp_tree.h"

namespace tov::zxtest {

inline const std::string FIXTURES = TOV_SOURCE_DIR "/tests/fixtures/trd/";

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key script written as the session goes, each step some frames after the
// one before, and pictures of the screen between them. The emulators hold
// each key for 3 frames and let it go for 3, a typed text one character
// after the other, and queue what comes while they type: the script counts
// the same.
class Script {
public:
    // `item` pressed `gap` frames after the last step has been typed; KEY*N
    // holds the key for N frames.
    Script& key(int gap, const std::string& item) {
        frame_ += gap;
        lines_ += std::to_string(frame_) + " " + item + "\n";
        const bool text = item.size() >= 2 && item.front() == '"';
        const std::size_t star = text ? std::string::npos : item.find('*');
        frame_ += star != std::string::npos ? std::stoi(item.substr(star + 1)) + KEY_FRAMES / 2
                                            : KEY_FRAMES * (text ? static_cast<int>(item.size()) - 2 : 1);
        return *this;
    }
    // The screen `gap` frames on, saved as NAME.png.
    Script& shot(int gap, const std::string& name) {
        frame_ += gap;
        shots_.push_back("--screen-at=" + std::to_string(frame_) + ":" + name + ".png");
        return *this;
    }
    // Presses q every 100 frames for a while: the first that meets the menu
    // ends the run, however long the waits before it took.
    Script& quit_from(int gap) {
        frame_ += gap;
        for (int i = 0; i < 20; ++i) key(100, "q");
        return *this;
    }
    const std::string& lines() const { return lines_; }
    const std::vector<std::string>& shots() const { return shots_; }
    int frame() const { return frame_; }

private:
    static constexpr int KEY_FRAMES = 6;
    int frame_ = 0;
    std::string lines_;
    std::vector<std::string> shots_;
};

// What the Spectrum showed in the picture NAME.png of `tree`.
inline std::string screen(const test::TempTree& tree, const std::string& name) {
    return joined(screen_text(tree.path(name + ".png")));
}

// The disk's files as Hobeta images (header, then the sectors), by name and type.
inline std::map<std::string, std::string> disk_files(const std::string& trd) {
    const std::string bytes = read_file(trd);
    host::TrdosDisk disk;
    const std::string problem = host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size(), disk);
    EXPECT_EQ(problem, "");
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < disk.count; ++i) {
        const host::TrdosFile& f = disk.files[i];
        if (f.deleted) continue;
        std::uint8_t header[host::HOBETA_HEADER_SIZE];
        host::hobeta_header(f, header);
        std::string name(f.name.begin(), f.name.end());
        files[name + "." + static_cast<char>(f.type)] =
            std::string(reinterpret_cast<const char*>(header), sizeof header) +
            bytes.substr(f.offset, std::size_t{f.sectors} * host::TRDOS_SECTOR_SIZE);
    }
    return files;
}

// Two files' bytes equal; else where they first differ (not the bytes).
inline testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return testing::AssertionFailure() << got.size() << " bytes against " << want.size() << ", first difference at byte "
                                       << at;
}

// Types `path` (an absolute Linux path) as the DOS path C:\... that tov's C command takes.
inline Script& type_dos_path(Script& script, const std::string& path) {
    script.key(6, "\"C:\"");
    std::size_t from = 1;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        script.key(6, "SYMBOL+D").key(6, "\"" + path.substr(from, slash - from) + "\"");
        from = slash + 1;
    }
    return script;
}

// Sends the third file of the disk (fire C of fire.trd, 31 sectors) with s,
// `gap` frames on.
inline Script& send_third_file(Script& script, int gap) {
    return script.key(gap, "s").key(30, "DOWN").key(10, "DOWN").key(10, "ENTER").key(10, "s");
}

// The session of every menu item: the PC's directory tree/pc with three
// Hobeta files and a plain one, the Spectrum's disk tree/A.trd (fire.trd).
inline void lay_out_every_menu_item(const test::TempTree& tree) {
    namespace fs = std::filesystem;
    fs::create_directories(tree.path("pc"));
    for (const char* f : {"hello.$C", "pixfx.$C", "draw_img.$C"}) fs::copy_file(FIXTURES + f, tree.path("pc/") + f);
    tree.file("pc/notes.txt", "Spectrum notes\r\nsecond line\r\n");
    fs::copy_file(FIXTURES + "fire.trd", tree.path("A.trd"));
}

// Its keys: every menu item in turn, a picture after each, tov ended with
// x, and then q until the program halts.
inline Script every_menu_item(const test::TempTree& tree) {
    Script s;
    s.key(20, "v").shot(60, "version");
    s.key(10, "i").shot(60, "status");
    s.key(10, "h").key(6, "\"1\"").key(6, "ENTER");
    s.key(20, "e").key(6, "\"0\"").key(6, "ENTER");
    s.key(20, "c");
    type_dos_path(s, tree.path("pc")).key(6, "ENTER").shot(40, "dir");
    s.key(10, "b").key(6, "\"hello\"").key(6, "ENTER").shot(60, "string");
    s.key(10, "u").key(6, "\"pwd\"").key(6, "ENTER").shot(80, "command");
    s.key(10, "z").key(6, "\"0\"").key(6, "ENTER").shot(500, "drive");
    s.key(10, "d").shot(500, "catalogue");
    s.key(10, "o").key(30, "\"*.*\"").key(6, "ENTER").shot(900, "fetched");
    send_third_file(s, 10).shot(1200, "sent");
    s.key(10, "x").shot(60, "ended");
    s.quit_from(10);
    return s;
}

// What the session of every menu item must leave: each request in tov's
// log (`tov_out`), each answer on the Spectrum's screen, and the files
// moved byte for byte both ways.
inline void check_every_menu_item(const test::TempTree& tree, const std::string& tov_out) {
    std::size_t at = 0;
    for (const char* section : {"ask version", "ask info", "set HOBETA=1", "set ERASE=0", "change dir", "transmit string",
                                "start command", "change disk on ZX", "transmit catalogue", "out file(s)", "in file(s)",
                                "End programm"}) {
        at = tov_out.find(section, at);
        EXPECT_NE(at, std::string::npos) << section << "\n" << tov_out;
        if (at == std::string::npos) break;
    }
    // The title is 33 characters: its last goes on the next row.
    const std::vector<std::pair<const char*, const char*>> shown = {
        {"version", "Version of the PC:\n-= Tervask-Obrin-Velamor v1.12 =\n-\n"},
        {"version", "Hobeta."},
        {"status", "H: On\nD: Off\nC: C:\\"},
        {"dir", "Sent C C:\\"},
        {"string", "The PC sends back:\nhello\n"},
        {"command", "start\n\nend=0\n"},
        {"drive", "The PC asks for drive A\n"},
        {"catalogue", "hello   .$C  273\n"},
        {"fetched", "Files: 4\n"},
        {"fetched", "\nFetched."},
        {"sent", "fire    .C 32/32  ok\n"},
        {"sent", "\nSent."},
        {"ended", "tov has ended."},
    };
    for (const auto& [shot, text] : shown) EXPECT_NE(screen(tree, shot).find(text), std::string::npos) << screen(tree, shot);

    // Fetched onto the disk: each PC file whole, the plain one with the
    // header tov made for it; the disk's own files untouched.
    std::map<std::string, std::string> disk = disk_files(tree.path("A.trd"));
    const std::map<std::string, std::string> before = disk_files(FIXTURES + "fire.trd");
    for (const auto& [name, image] : before) EXPECT_TRUE(same_bytes(disk[name], image)) << name;
    EXPECT_TRUE(same_bytes(disk["hello   .C"], read_file(FIXTURES + "hello.$C")));
    EXPECT_TRUE(same_bytes(disk["pixfx   .C"], read_file(FIXTURES + "pixfx.$C")));
    EXPECT_TRUE(same_bytes(disk["draw_img.C"], read_file(FIXTURES + "draw_img.$C")));
    const std::string notes = disk["notes.tx.C"];
    ASSERT_EQ(notes.size(), 17u + 256u);
    EXPECT_EQ(static_cast<std::uint8_t>(notes[11]), 29);  // the length
    EXPECT_EQ(notes.substr(17, 29), "Spectrum notes\r\nsecond line\r\n");
    EXPECT_EQ(disk.size(), before.size() + 4);
    // Sent from the disk: the PC's Hobeta file is the fixture's image of it.
    EXPECT_TRUE(same_bytes(read_file(tree.path("pc/fire____.$C")), read_file(FIXTURES + "fire.$C")));
}

}  // namespace tov::zxtest
