// Drives whose root is a TR-DOS disk image, through the file services that
// the core uses: LinuxFiles with a .trd or .scl mapped to a letter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "host/drives/files.h"
#include "host/drives/staged_files.h"
#include "sim/doubles/checked_steps.h"
#include "sim/doubles/doubles.h"
#include "support/file_size_limit.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::TempTree;
constexpr int DRIVE_D = 3;

Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(TOV_SOURCE_DIR) + "/tests/fixtures/trd/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A Hobeta image made here from the format's facts.
Bytes hobeta(const std::string& name, char type, std::uint16_t length, std::uint8_t sectors, std::uint8_t fill) {
    Bytes b(17 + sectors * 256u);
    std::string padded = (name + "        ").substr(0, 8);
    std::memcpy(b.data(), padded.data(), 8);
    b[8] = static_cast<std::uint8_t>(type);
    b[11] = static_cast<std::uint8_t>(length & 0xFF), b[12] = static_cast<std::uint8_t>(length >> 8);
    b[14] = sectors;
    unsigned sum = 0;
    for (int i = 0; i < 15; ++i) sum += b[i];
    unsigned check = (sum * 257 + 105) & 0xFFFF;
    b[15] = static_cast<std::uint8_t>(check & 0xFF), b[16] = static_cast<std::uint8_t>(check >> 8);
    for (std::size_t i = 17; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i * 11);
    return b;
}

struct Listed {
    std::string name;
    std::uint32_t size;
    bool operator==(const Listed&) const = default;
};
std::vector<Listed> listing(Files& files, const char* mask) {
    std::vector<Listed> out;
    FoundFile found{};
    for (int r = files.find_first(mask, found); r == 0 && out.size() < 300; r = files.find_next(found))
        out.push_back({found.name, found.size});
    return out;
}

Bytes read_file(Files& files, const char* name) {
    int h = files.open_read(name);
    if (h < 0) return as_bytes("<no file>");
    Bytes data(static_cast<std::size_t>(files.length(h)));
    std::int32_t n = files.read(h, data.data(), static_cast<std::uint32_t>(data.size()));
    files.close(h);
    return n == static_cast<std::int32_t>(data.size()) ? data : as_bytes("<short read>");
}

// Keeps the name that a store tells the log, without its filling blanks.
struct NameLog : StoreLog {
    void kept_as(const char* shown, std::uint32_t size) override {
        name = shown;
        name.erase(name.find_last_not_of(' ') + 1);
        bytes = size;
    }
    std::string name;
    std::uint32_t bytes = 0;
};

// Stores a received file as the core does. Returns the name the drive gave
// it, or "" when refused; a store that is not the whole image is none of an
// image drive's.
std::string receive(Files& files, const Bytes& image) {
    NameLog log;
    if (!files.store_received({image.data(), static_cast<std::uint32_t>(image.size()), true}, log)) return "";
    return log.bytes == image.size() ? log.name : "<not kept whole>";
}

// An .scl archive of the one file `one` (a Hobeta image of one sector)
// whose sum at its end does not match: served, with a note in the log.
Bytes unsummed_scl(const Bytes& one) {
    Bytes scl = as_bytes(std::string("SINCLAIR\1", 9));
    scl.insert(scl.end(), one.begin(), one.begin() + 13);
    scl.push_back(1);
    scl.insert(scl.end(), one.begin() + 17, one.end());
    scl.insert(scl.end(), {0, 0, 0, 0});  // not the sum
    return scl;
}

class ImageDriveTest : public ::testing::Test {
protected:
    std::string map(const std::string& name, const Bytes& content) {
        tree.file(name, as_string(content));
        return map_new(name);
    }
    std::string map_new(const std::string& name) {
        std::string error = files.map_image('D', tree.path(name));
        files.select_drive(DRIVE_D);
        return error;
    }
    Bytes image(const std::string& name) const { return as_bytes(tree.read(name)); }
    // Files in the tree's root besides the ones named: temporary files left behind.
    std::vector<std::string> others(const std::vector<std::string>& expected) const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(tree.root())) {
            std::string n = e.path().filename().string();
            if (std::find(expected.begin(), expected.end(), n) == expected.end()) found.push_back(n);
        }
        return found;
    }
    TempTree tree;
    sim::CheckedSteps checked;  // the check of the steps by which `files` store, chosen by a test
    sim::SimConsole console;
    sim::SimClock clock;
    ConsoleNoteLog note_log{console, clock};  // where the drives of `files` say their notes
    LinuxFiles files{checked, note_log};
};

TEST_F(ImageDriveTest, ARealImageListsItsFilesAsHobetaImagesAndReadsThemAsTheRealOnes) {
    ASSERT_EQ(map("games/hello.trd", fixture("hello.trd")), "");
    EXPECT_EQ(listing(files, "*.*"),
              (std::vector<Listed>{{"hello.$B", 17 + 256}, {"boot.$B", 17 + 40 * 256}, {"hello.$C", 17 + 256}}));
    EXPECT_EQ(listing(files, "D:\\*.$C"), (std::vector<Listed>{{"hello.$C", 273}}));
    EXPECT_EQ(read_file(files, "HELLO.$C"), fixture("hello.$C"));
    EXPECT_EQ(read_file(files, "D:\\.\\hello.$c"), fixture("hello.$C"));
    EXPECT_TRUE(files.exists("boot.$b"));
    EXPECT_FALSE(files.exists("boot.$C"));

    // The root is the only directory; commands run beside the image.
    char dir[64];
    files.current_dir(dir, sizeof dir);
    EXPECT_STREQ(dir, "D:\\");
    EXPECT_EQ(files.change_dir("D:\\"), 0);
    EXPECT_EQ(files.change_dir("D:"), 0);
    EXPECT_EQ(files.change_dir(".."), 0);
    EXPECT_EQ(files.change_dir("GAMES"), -1);
    EXPECT_TRUE(files.exists("D:\\."));
    EXPECT_FALSE(files.exists("SUB\\hello.$C"));
    EXPECT_EQ(files.open_read("SUB\\hello.$C"), -1);
    EXPECT_TRUE(listing(files, "SUB\\*.*").empty());
    EXPECT_EQ(files.linux_current_dir(), tree.path("games"));
    files.current_dir(dir, sizeof dir);
    EXPECT_STREQ(dir, "D:\\");
}

TEST_F(ImageDriveTest, TheCodeFileOfEachRealImageReadsAsTheRealHobetaFile) {
    for (const char* stem : {"hello", "pixfx", "draw_img", "fire", "cc2020in"}) {
        SCOPED_TRACE(stem);
        ASSERT_EQ(map(std::string(stem) + ".trd", fixture(std::string(stem) + ".trd")), "");
        std::vector<Listed> code = listing(files, "*.$C");
        ASSERT_EQ(code.size(), 1u);
        EXPECT_EQ(code[0].name, std::string(stem) + ".$C");
        EXPECT_EQ(read_file(files, code[0].name.c_str()), fixture(std::string(stem) + ".$C"));
        EXPECT_EQ(code[0].size, fixture(std::string(stem) + ".$C").size());
    }
}

// A missing image lists no files and is made when the first file is
// stored into it; an .scl goes again with its last file.
TEST_F(ImageDriveTest, AMissingImageIsMadeOnlyWhenAFileIsStoredIntoIt) {
    ASSERT_EQ(map_new("fresh.trd"), "");
    EXPECT_FALSE(tree.has("fresh.trd"));
    EXPECT_TRUE(listing(files, "*.*").empty());
    EXPECT_EQ(files.open_read("x.$C"), -1);
    EXPECT_FALSE(tree.has("fresh.trd"));
    const Bytes notes = hobeta("notes", 'T', 600, 3, 1);
    ASSERT_EQ(receive(files, notes), "notes.$T");
    Bytes trd = image("fresh.trd");
    ASSERT_EQ(trd.size(), 655360u);
    EXPECT_EQ(trd[0x8E7], 0x10);
    EXPECT_EQ(trd[0x8E5] + trd[0x8E6] * 256, 2544 - 3);
    EXPECT_EQ(as_string(Bytes(trd.begin() + 0x8F5, trd.begin() + 0x8FD)), "fresh   ");
    EXPECT_EQ(read_file(files, "notes.$T"), notes);

    ASSERT_EQ(files.map_image('E', tree.path("Box.SCL")), "");
    files.select_drive(4);
    EXPECT_FALSE(tree.has("Box.SCL"));
    ASSERT_EQ(receive(files, notes), "notes.$T");
    EXPECT_EQ(image("Box.SCL").size(), 9 + 14 + 3 * 256 + 4u);
    ASSERT_EQ(files.remove("notes.$T"), 0);
    EXPECT_FALSE(tree.has("Box.SCL")) << "an archive without files is none";
    EXPECT_TRUE(listing(files, "*.*").empty());
    ASSERT_EQ(receive(files, notes), "notes.$T");
    EXPECT_EQ(read_file(files, "notes.$T"), notes);
    EXPECT_EQ(others({"fresh.trd", "Box.SCL"}), std::vector<std::string>{});

    // Bytes that another program left after an archive's sum keep it when its files go.
    Bytes tail = image("Box.SCL");
    tail.push_back(0x1A);
    tree.file("Box.SCL", as_string(tail));
    ASSERT_EQ(files.remove("notes.$T"), 0);
    EXPECT_EQ(image("Box.SCL"), as_bytes(std::string("SINCLAIR\0\x55\x02\0\0\x1A", 14)));

    // Where no image can be made, tov says so at start.
    EXPECT_NE(files.map_image('F', tree.path("nowhere/e.trd")).find("cannot be created"), std::string::npos);
}

// A check of the steps of writing a new image: fails one kind of step with
// an error, or runs an action just before it.
struct Steps : sim::StepCheck {
    FileStep kind = FileStep::write;
    int error = 0;
    std::function<void()> action;
    std::vector<FileStep> seen;
    int before(FileStep step, const std::string&) override {
        seen.push_back(step);
        if (step != kind) return 0;
        if (action) {
            auto once = std::move(action);
            action = nullptr;
            once();
        }
        return error;
    }
};

// A step that fails leaves the image as it was and no hidden file beside it:
// the data written into the free space, the intent record and the catalogue
// are each taken back.
TEST_F(ImageDriveTest, AFailedStepOfWritingLeavesTheOldImageAndNothingElse) {
    for (FileStep kind : {FileStep::write, FileStep::sync, FileStep::sync_directory}) {
        SCOPED_TRACE(file_step_name(kind));
        ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
        Steps steps;
        steps.kind = kind;
        steps.error = ENOSPC;
        checked.set_check(&steps);
        EXPECT_EQ(receive(files, hobeta("notes", 'T', 600, 3, 1)), "");
        EXPECT_EQ(files.remove("boot.$B"), -1);
        checked.set_check(nullptr);
        EXPECT_EQ(image("disk.trd"), fixture("hello.trd"));
        EXPECT_EQ(others({"disk.trd"}), std::vector<std::string>{});
    }
}

// Another program that writes the image while tov changes it: tov sees it
// before it writes the catalogue, and makes its change afresh on that image. The
// name given back is the one the file got there, also when the other
// program took the first one meanwhile.
TEST_F(ImageDriveTest, AnImageWrittenByAnotherProgramMeanwhileIsNotLost) {
    const Bytes notes = hobeta("notes", 'T', 600, 3, 1);
    ASSERT_EQ(files.map_image('E', tree.path("theirs.trd")), "");
    files.select_drive(4);
    ASSERT_EQ(receive(files, notes), "notes.$T");
    const Bytes theirs = image("theirs.trd");
    for (const auto& [written, name] : {std::pair{fixture("fire.trd"), "notes.$T"}, std::pair{theirs, "notes__0.$T"}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
        Steps steps;
        steps.kind = FileStep::sync_directory;  // the intent record's, just before the catalogue is written
        steps.action = [&, &written = written] { tree.file("disk.trd", as_string(written)); };
        checked.set_check(&steps);
        EXPECT_EQ(receive(files, notes), name);
        checked.set_check(nullptr);
        const Bytes stored = read_file(files, name);
        EXPECT_EQ(Bytes(stored.begin() + 17, stored.end()), Bytes(notes.begin() + 17, notes.end()));
        EXPECT_EQ(std::count(steps.seen.begin(), steps.seen.end(), FileStep::sync_directory), 2);
        EXPECT_EQ(others({"disk.trd", "theirs.trd"}), std::vector<std::string>{});
    }
    // The other program's file stays beside tov's.
    EXPECT_EQ(listing(files, "*.*"), (std::vector<Listed>{{"notes.$T", 17 + 3 * 256}, {"notes__0.$T", 17 + 3 * 256}}));
}

// A run killed while it wrote a new image leaves a hidden file beside the
// image; the next start removes it, and nothing that belongs to another file.
TEST_F(ImageDriveTest, TheHiddenNewImageOfAKilledRunGoesAtTheFirstChangeWithANote) {
    const std::string left = temp_name("disk.trd", 999999999, 0);
    const std::string other = temp_name("GAME____.$C", 999999999, 0);
    tree.file(left, "half a disk");
    tree.file(other, "half a game");
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    EXPECT_EQ(image("disk.trd"), fixture("hello.trd"));
    EXPECT_EQ(receive(files, hobeta("notes", 'T', 600, 3, 1)), "notes.$T");
    EXPECT_FALSE(tree.has(left));
    EXPECT_TRUE(tree.has(other));  // not this image's: the loose files' own clean-up takes it
    EXPECT_NE(console.output().find(" removed the unfinished disk.trd of an earlier run (" + left + ")\n"),
              std::string::npos)
        << console.output();
    EXPECT_EQ(others({"disk.trd", other}), std::vector<std::string>{});
}

TEST_F(ImageDriveTest, DamagedImagesAreRefusedAndLeftAsTheyWere) {
    Bytes wrong_id = fixture("hello.trd");
    wrong_id[0x8E7] = 0;
    Bytes cut = fixture("hello.trd");
    cut.resize(4000);
    Bytes no_sectors = as_bytes(std::string("SINCLAIR\1one     C\0\0\0\0\1\0\0\0\0", 27));
    EXPECT_NE(map("a.trd", wrong_id).find("no TR-DOS disk"), std::string::npos);
    EXPECT_NE(map("b.trd", cut).find("truncated"), std::string::npos);
    EXPECT_NE(map("c.scl", no_sectors).find("truncated"), std::string::npos);
    EXPECT_EQ(image("a.trd"), wrong_id);
    EXPECT_EQ(image("b.trd"), cut);
    EXPECT_EQ(image("c.scl"), no_sectors);
    tree.dir("d.trd");
    EXPECT_NE(files.map_image('D', tree.path("d.trd")).find("cannot be read"), std::string::npos);
}

// An image that other programs accept is served; what is unusual about it
// is said in the log once, and a store that would need what it lacks fails.
TEST_F(ImageDriveTest, AnUnusualImageIsServedWithOneNoteInTheLog) {
    Bytes one = hobeta("one", 'C', 256, 1, 5);
    const Bytes scl = unsummed_scl(one);
    ASSERT_EQ(map("odd.scl", scl), "");
    EXPECT_EQ(listing(files, "*.*"), (std::vector<Listed>{{"one.$C", 17 + 256}}));
    EXPECT_EQ(read_file(files, "one.$C"), one);
    EXPECT_EQ(receive(files, hobeta("two", 'C', 1, 1, 6)), "");
    EXPECT_NE(files.remove("one.$C"), 0);
    EXPECT_EQ(image("odd.scl"), scl);
    const std::string note = " odd.scl: the sum at its end does not match its bytes";
    std::string out = console.output();
    ASSERT_NE(out.find(note), std::string::npos) << out;
    EXPECT_EQ(out.find(note), out.rfind(note)) << "said once: " << out;
}

// Two file services in one process: each says its drives' notes, on an
// image and on the leftovers of a directory, in its own log and no other.
TEST_F(ImageDriveTest, TwoFileServicesSayTheirDrivesNotesEachInItsOwnLog) {
    sim::SimConsole other_console;
    ConsoleNoteLog other_log{other_console, clock};
    LinuxFiles other{linux_file_steps(), other_log};
    const Bytes one = hobeta("one", 'C', 256, 1, 5);
    tree.file("mine.scl", as_string(unsummed_scl(one)));
    tree.file("theirs.scl", as_string(unsummed_scl(one)));
    tree.file("mine/" + temp_name("mine.$C", 1, 0), "half");
    tree.file("theirs/" + temp_name("theirs.$C", 1, 0), "half");
    for (auto [services, name] : {std::pair<LinuxFiles*, const char*>{&files, "mine"}, {&other, "theirs"}}) {
        ASSERT_EQ(services->map_image('D', tree.path(std::string(name) + ".scl")), "");
        ASSERT_TRUE(services->map_drive('E', tree.path(name)));
        services->select_drive(DRIVE_D);
        EXPECT_EQ(listing(*services, "*.*").size(), 1u);
        const int handle = services->create_new("E:\\NEW.$C");
        ASSERT_GE(handle, 0);
        EXPECT_EQ(services->close(handle), 0);
    }
    for (auto [log, mine, theirs] : {std::tuple{&console, "mine", "theirs"}, {&other_console, "theirs", "mine"}}) {
        SCOPED_TRACE(mine);
        const std::string out = log->output();
        EXPECT_NE(out.find(std::string(" ") + mine + ".scl: the sum at its end"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string(" removed the unfinished ") + mine + ".$C"), std::string::npos) << out;
        EXPECT_EQ(out.find(theirs), std::string::npos) << out;
    }
}

// A note said while the services' log is still closed (as at tov's start,
// before the log is set up) waits, and is said once when the log opens.
TEST_F(ImageDriveTest, ANoteSaidWhileTheLogIsClosedIsSaidWhenItOpens) {
    ConsoleNoteLog later;
    LinuxFiles early{linux_file_steps(), later};
    tree.file("odd.scl", as_string(unsummed_scl(hobeta("one", 'C', 256, 1, 5))));
    ASSERT_EQ(early.map_image('D', tree.path("odd.scl")), "");
    early.select_drive(DRIVE_D);
    EXPECT_EQ(listing(early, "*.*").size(), 1u);
    EXPECT_EQ(console.output(), "");
    later.open(console, clock);
    EXPECT_EQ(listing(early, "*.*").size(), 1u);
    EXPECT_EQ(console.output(),
              "\n09:05:07 odd.scl: the sum at its end does not match its bytes: it is read as it is, and nothing is "
              "stored into it or erased from it\n");
}

// Notes past the room to wait are counted, and the count is said when the log opens.
TEST(ConsoleNoteLog, NotesWithoutRoomToWaitAreCountedWhenTheLogOpens) {
    ConsoleNoteLog log;
    for (std::size_t i = 0; i < ConsoleNoteLog::NOTES_WAITING + 2; ++i) log.note(("note " + std::to_string(i)).c_str());
    log.end_notes();
    log.note(std::string(ConsoleNoteLog::NOTE_TEXT_LIMIT, 'x').c_str());
    log.end_notes();
    sim::SimConsole console;
    sim::SimClock clock;
    log.open(console, clock);
    std::string expected;
    for (std::size_t i = 0; i < ConsoleNoteLog::NOTES_WAITING; ++i) expected += "\n09:05:07 note " + std::to_string(i);
    expected += "\n09:05:07 notes that came while the log was closed and found no room to wait: 3\n";
    EXPECT_EQ(console.output(), expected);
    log.note("open");
    log.end_notes();
    EXPECT_EQ(console.output(), expected + "\n09:05:07 open\n");
}

TEST_F(ImageDriveTest, ReceivedFilesAreStoredWholeUnderTheNameTheListingShows) {
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    const Bytes notes = hobeta("notes", 'T', 600, 3, 1);
    const Bytes twin = hobeta("hello", 'C', 10, 1, 2);
    EXPECT_EQ(receive(files, notes), "notes.$T");
    EXPECT_EQ(receive(files, twin), "hello__0.$C");  // "hello" C is there: its eighth byte becomes '0'
    EXPECT_EQ(listing(files, "*.*").size(), 5u);
    EXPECT_EQ(read_file(files, "notes.$T"), notes);
    Bytes stored_twin = twin;
    stored_twin[7] = '0';
    unsigned sum = 0;
    for (int i = 0; i < 15; ++i) sum += stored_twin[i];
    stored_twin[15] = static_cast<std::uint8_t>((sum * 257 + 105) & 0xFF);
    stored_twin[16] = static_cast<std::uint8_t>(((sum * 257 + 105) >> 8) & 0xFF);
    EXPECT_EQ(read_file(files, "hello__0.$C"), stored_twin);
    EXPECT_EQ(read_file(files, "hello.$C"), fixture("hello.$C"));
    EXPECT_EQ(others({"disk.trd"}), std::vector<std::string>{});

    // The same into an .scl.
    ASSERT_EQ(files.map_image('E', tree.path("box.scl")), "");
    files.select_drive(4);
    EXPECT_EQ(receive(files, notes), "notes.$T");
    EXPECT_EQ(receive(files, notes), "notes__0.$T");
    EXPECT_EQ(listing(files, "*.*"), (std::vector<Listed>{{"notes.$T", 17 + 768}, {"notes__0.$T", 17 + 768}}));
    EXPECT_EQ(image("box.scl").size(), 9 + 2 * 14 + 2 * 768 + 4u);
}

TEST_F(ImageDriveTest, AFileThatDoesNotFitIsRefusedAndTheImageStaysAsItWas) {
    Bytes nearly_full = fixture("hello.trd");
    nearly_full[0x8E5] = 2, nearly_full[0x8E6] = 0;
    ASSERT_EQ(map("full.trd", nearly_full), "");
    EXPECT_EQ(receive(files, hobeta("big", 'C', 768, 3, 0)), "");
    EXPECT_EQ(files.last_error(), ENOSPC);
    EXPECT_EQ(image("full.trd"), nearly_full);
    // A file that is no file for the image is refused as such, not as one too large.
    Bytes bad_sum = hobeta("sum", 'C', 10, 1, 0), cut = hobeta("cut", 'C', 10, 1, 0);
    bad_sum[15] ^= 1;
    cut.pop_back();
    for (const auto& [title, refused] : {std::pair{"a header whose sum is wrong", bad_sum},
                                         std::pair{"a size that is not its header's", cut},
                                         std::pair{"a name that marks a deleted file", hobeta("\x01name", 'C', 10, 1, 0)}}) {
        SCOPED_TRACE(title);
        EXPECT_EQ(receive(files, refused), "");
        EXPECT_EQ(files.last_error(), EINVAL);
    }
    EXPECT_EQ(image("full.trd"), nearly_full);
    EXPECT_EQ(listing(files, "*.*").size(), 3u);
    EXPECT_EQ(receive(files, hobeta("small", 'C', 10, 1, 0)), "small.$C");
    EXPECT_TRUE(files.exists("small.$C"));
    // A file removed while it is being written is dropped: closing it stores nothing.
    const Bytes before = image("full.trd");
    int h = files.create_new("drop.$C");
    ASSERT_GE(h, 0);
    Bytes drop = hobeta("drop", 'C', 1, 0, 0);
    EXPECT_EQ(files.write(h, drop.data(), 17), 17);
    // Its name is taken while it is written, as on a directory drive.
    EXPECT_TRUE(files.exists("DROP.$C"));
    EXPECT_EQ(files.create_new("drop.$c"), -1);
    EXPECT_EQ(files.last_error(), EEXIST);
    EXPECT_EQ(files.remove("drop.$C"), 0);
    EXPECT_FALSE(files.exists("drop.$C"));
    files.close(h);
    EXPECT_EQ(image("full.trd"), before);

    // A write that the disk refuses (a file size limit, as a full disk) leaves
    // the old image and no temporary file: here an image that leaves off its
    // unused tail, which the new file would lengthen.
    Bytes short_image = fixture("pixfx.trd");
    short_image.resize((short_image[0x8E2] * 16u + short_image[0x8E1]) * 256u);
    ASSERT_EQ(map("other.trd", short_image), "");
    {
        test::FileSizeLimit limit(short_image.size() + 100);
        ASSERT_TRUE(limit.set());
        EXPECT_EQ(receive(files, hobeta("late", 'C', 10, 1, 0)), "");
    }
    EXPECT_EQ(image("other.trd"), short_image);
    EXPECT_EQ(others({"full.trd", "other.trd"}), std::vector<std::string>{});

    // An image whose file nobody may write takes nothing and loses nothing.
    std::filesystem::permissions(tree.path("other.trd"), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    EXPECT_EQ(receive(files, hobeta("late", 'C', 10, 1, 0)), "");
    EXPECT_EQ(files.remove("pixfx.$C"), -1);
    EXPECT_EQ(image("other.trd"), short_image);
}

TEST_F(ImageDriveTest, ErasingDeletesTheTrdosWayAndListedNamesHoldUntilTheNextListing) {
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    Bytes upper = hobeta("HELLO", 'C', 5, 1, 9);
    ASSERT_EQ(receive(files, upper), "HELLO.$C0");  // differs only in case from hello.$C
    EXPECT_EQ(listing(files, "*.$C*"), (std::vector<Listed>{{"hello.$C", 273}, {"HELLO.$C0", 273}}));
    ASSERT_EQ(files.remove("hello.$C"), 0);
    Bytes trd = image("disk.trd");
    EXPECT_EQ(trd[2 * 16], 0x01);
    EXPECT_EQ(trd[0x8F4], 1);
    EXPECT_EQ(trd[0x8E4], 4);
    // The name of the batch's listing still reaches its file.
    EXPECT_EQ(read_file(files, "HELLO.$C0"), upper);
    ASSERT_EQ(files.remove("HELLO.$C0"), 0);
    EXPECT_TRUE(listing(files, "*.$C*").empty());
    EXPECT_EQ(files.remove("hello.$C"), -1);

    // An .scl loses the entry and its sectors.
    ASSERT_EQ(files.map_image('E', tree.path("box.scl")), "");
    files.select_drive(4);
    Bytes a = hobeta("a", 'C', 1, 1, 1), b = hobeta("a", 'C', 2, 1, 2);
    receive(files, a);
    receive(files, b);
    EXPECT_EQ(listing(files, "*.*"), (std::vector<Listed>{{"a.$C", 273}, {"a______0.$C", 273}}));
    ASSERT_EQ(files.remove("a.$C"), 0);
    EXPECT_EQ(image("box.scl").size(), 9 + 14 + 256 + 4u);
    EXPECT_EQ(files.remove("a______0.$C"), 0);
    EXPECT_FALSE(tree.has("box.scl"));
}

// Two files of one name and type, as images made elsewhere may hold: each
// listed name goes on denoting its own file, also when the other is erased
// by tov or by another program.
TEST_F(ImageDriveTest, AnErasedFilesListedNameDenotesNoOtherFile) {
    Bytes twins = fixture("hello.trd");
    std::memcpy(&twins[16], "hello   ", 8);  // boot.$B becomes a second hello.$B
    const std::vector<Listed> both{{"hello.$B", 17 + 256}, {"hello.$B0", 17 + 40 * 256}};
    ASSERT_EQ(map("twins.trd", twins), "");
    ASSERT_EQ(listing(files, "*.$B*"), both);
    const Bytes second = read_file(files, "hello.$B0");
    ASSERT_EQ(files.remove("hello.$B"), 0);
    EXPECT_FALSE(files.exists("hello.$B"));
    EXPECT_EQ(files.open_read("hello.$B"), -1);
    EXPECT_EQ(files.remove("hello.$B"), -1);
    EXPECT_EQ(read_file(files, "hello.$B0"), second);
    EXPECT_EQ(listing(files, "*.$B*"), (std::vector<Listed>{{"hello.$B", 17 + 40 * 256}})) << "the next listing renames it";

    ASSERT_EQ(map("twins.trd", twins), "");
    ASSERT_EQ(listing(files, "*.$B*"), both);
    Bytes erased = twins;  // another program erases the first
    erased[0] = 0x01;
    erased[0x8F4] = 1;
    tree.file("twins.trd", as_string(erased));
    EXPECT_FALSE(files.exists("hello.$B"));
    EXPECT_EQ(files.remove("hello.$B"), -1);
    EXPECT_EQ(read_file(files, "hello.$B0"), second);
}

// The image is the file that was at its path at start, or one that another
// program wrote there since: never what a symbolic link put in its place
// leads to. A request that meets one fails, with one line that says why.
TEST_F(ImageDriveTest, AnImageSwappedForALinkIsNeitherReadNorReplaced) {
    const std::string link_line = "disk.trd: a symbolic link stands in its place, and tov follows none\n";
    tree.file("outside/secret.trd", as_string(fixture("fire.trd")));
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    ASSERT_EQ(listing(files, "*.*").size(), 3u);
    std::filesystem::rename(tree.path("disk.trd"), tree.path("moved.trd"));
    tree.symlink("disk.trd", tree.path("outside/secret.trd"));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(listing(files, "*.*").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tov: cannot list D:\\*.*: " + link_line);
    EXPECT_EQ(files.open_read("fire.$C"), -1);
    testing::internal::CaptureStderr();
    files.report_failure("read", "fire.$C", files.last_error());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tov: cannot read D:\\fire.$C: " + link_line);
    EXPECT_EQ(receive(files, hobeta("late", 'C', 10, 1, 0)), "");
    EXPECT_EQ(files.remove("hello.$C"), -1);
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("disk.trd")));
    EXPECT_EQ(image("outside/secret.trd"), fixture("fire.trd"));
    EXPECT_EQ(image("moved.trd"), fixture("hello.trd"));

    // Swapped while the file is being stored: the link stays, the image is
    // as it was, and the file is not stored.
    std::filesystem::remove(tree.path("disk.trd"));
    std::filesystem::rename(tree.path("moved.trd"), tree.path("disk.trd"));
    Steps steps;
    steps.kind = FileStep::sync_directory;
    steps.action = [&] {
        std::filesystem::rename(tree.path("disk.trd"), tree.path("moved.trd"));
        tree.symlink("disk.trd", tree.path("outside/secret.trd"));
    };
    checked.set_check(&steps);
    EXPECT_EQ(receive(files, hobeta("late", 'C', 10, 1, 0)), "");
    checked.set_check(nullptr);
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("disk.trd")));
    EXPECT_EQ(image("outside/secret.trd"), fixture("fire.trd"));
    EXPECT_EQ(image("moved.trd"), fixture("hello.trd"));
    EXPECT_EQ(others({"disk.trd", "moved.trd", "outside"}), std::vector<std::string>{});
}

// Two runs on one missing image: the second to store finds the image that
// the first made meanwhile, and adds its file to it.
TEST_F(ImageDriveTest, AMissingImageThatAnotherRunMakesMeanwhileIsReadAndKept) {
    LinuxFiles other;
    ASSERT_EQ(other.map_image('D', tree.path("both.scl")), "");
    other.select_drive(DRIVE_D);
    ASSERT_EQ(map_new("both.scl"), "");
    const Bytes first = hobeta("first", 'C', 300, 2, 1), second = hobeta("second", 'B', 20, 1, 2);
    Steps steps;
    steps.kind = FileStep::rename;
    steps.action = [&] { EXPECT_EQ(receive(other, first), "first.$C"); };
    checked.set_check(&steps);
    EXPECT_EQ(receive(files, second), "second.$B");
    checked.set_check(nullptr);
    EXPECT_EQ(listing(files, "*.*"), (std::vector<Listed>{{"first.$C", 17 + 512}, {"second.$B", 17 + 256}}));
    EXPECT_EQ(read_file(other, "second.$B"), second);
    EXPECT_EQ(others({"both.scl"}), std::vector<std::string>{});
}

// The parts of a `#` file share name and type; a listed name goes on
// denoting its part when another program reorders the catalogue.
TEST_F(ImageDriveTest, AListedNameOfASequentialFileDenotesItsPart) {
    auto part = [](std::uint8_t number, std::uint8_t fill) {
        Bytes b = hobeta("seqfile", '#', 256, 1, fill);
        b[9] = number;
        unsigned sum = 0;
        for (int i = 0; i < 15; ++i) sum += b[i];
        unsigned check = (sum * 257 + 105) & 0xFFFF;
        b[15] = static_cast<std::uint8_t>(check & 0xFF), b[16] = static_cast<std::uint8_t>(check >> 8);
        return b;
    };
    const Bytes first = part(0, 1), second = part(1, 2);
    ASSERT_EQ(map_new("swapped.scl"), "");
    ASSERT_EQ(receive(files, second), "seqfile.$#");
    ASSERT_EQ(receive(files, first), "seqfile.$#0");
    const Bytes swapped = image("swapped.scl");
    tree.remove("swapped.scl");
    ASSERT_EQ(map_new("seq.scl"), "");
    ASSERT_EQ(receive(files, first), "seqfile.$#");
    ASSERT_EQ(receive(files, second), "seqfile.$#0") << "the second part keeps its name";
    EXPECT_EQ(listing(files, "*.*").size(), 2u);
    tree.file("seq.scl", as_string(swapped));  // another program puts part 1 first
    EXPECT_EQ(read_file(files, "seqfile.$#0"), second);
    EXPECT_EQ(read_file(files, "seqfile.$#"), first);
}

TEST_F(ImageDriveTest, TheImageIsReadAnewForEveryRequest) {
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    EXPECT_EQ(listing(files, "*.$C"), (std::vector<Listed>{{"hello.$C", 273}}));
    tree.file("disk.trd", as_string(fixture("fire.trd")));  // another program writes the image
    EXPECT_EQ(listing(files, "*.$C"), (std::vector<Listed>{{"fire.$C", 17 + 31 * 256}}));
    EXPECT_EQ(read_file(files, "fire.$C"), fixture("fire.$C"));
    // A damaged image lists nothing, opens nothing and takes nothing.
    Bytes damaged = fixture("fire.trd");
    damaged[0x8E7] = 0;
    tree.file("disk.trd", as_string(damaged));
    EXPECT_TRUE(listing(files, "*.*").empty());
    EXPECT_EQ(files.open_read("fire.$C"), -1);
    EXPECT_EQ(receive(files, hobeta("x", 'C', 1, 1, 0)), "");
    EXPECT_EQ(image("disk.trd"), damaged);
}

// Another tov that holds the image's lock for longer than a change takes:
// the store is refused with a line that says so, and the image stays.
TEST_F(ImageDriveTest, AnImageThatAnotherTovHoldsLockedTakesNothing) {
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    const int held = ::open(tree.path("disk.trd").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(receive(files, hobeta("late", 'C', 10, 1, 0)), "");
    EXPECT_EQ(files.last_error(), EBUSY);
    testing::internal::CaptureStderr();
    files.report_failure("create", "late.$C", files.last_error());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tov: cannot create D:\\late.$C: disk.trd: another tov holds it for a change of its own\n");
    ::close(held);
    EXPECT_EQ(image("disk.trd"), fixture("hello.trd"));
    EXPECT_EQ(receive(files, hobeta("late", 'C', 10, 1, 0)), "late.$C");
}

// What this process has read and written through system calls so far (/proc/self/io).
struct IoCount {
    std::uint64_t read = 0, written = 0;
};
IoCount io_count() {
    IoCount io;
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.read = value;
        if (key == "wchar:") io.written = value;
    }
    return io;
}

// A file stored into a .trd costs its own sectors and the catalogue's, not
// the image's 655,360 bytes; a request reads the image only when it changed.
TEST_F(ImageDriveTest, AStoreWritesTheFileAndItsCatalogueAndARequestReadsOnlyAChangedImage) {
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    ASSERT_EQ(listing(files, "*.*").size(), 3u);
    const Bytes ten_kib = hobeta("tenkib", 'C', 10240, 40, 3);
    IoCount before = io_count();
    ASSERT_EQ(receive(files, ten_kib), "tenkib.$C");
    IoCount after = io_count();
    EXPECT_LT(after.written - before.written, 20u * 1024) << "bytes written to store 10 KiB";
    EXPECT_GE(after.written - before.written, 10u * 1024);
    EXPECT_LT(after.read - before.read, 4096u) << "the image was read again for its own change";

    before = io_count();
    EXPECT_EQ(listing(files, "*.*").size(), 4u);
    EXPECT_EQ(read_file(files, "tenkib.$C"), ten_kib);
    EXPECT_TRUE(files.exists("hello.$C"));
    after = io_count();
    EXPECT_LT(after.read - before.read, 4096u) << "the unchanged image was read again";

    tree.file("disk.trd", as_string(fixture("fire.trd")));  // another program writes it
    before = io_count();
    EXPECT_EQ(listing(files, "*.$C"), (std::vector<Listed>{{"fire.$C", 17 + 31 * 256}}));
    EXPECT_GE(io_count().read - before.read, 655360u);
}

// The intent record that a change leaves beside a .trd until its catalogue
// is on disk, as the next start finds it: a catalogue torn between the old
// and the new sectors is put back as it was; a whole new one is kept; a
// record that is not whole, or a catalogue that another program wrote since,
// leaves the image as it is. The record goes, and the log says what was done.
TEST_F(ImageDriveTest, AChangeLeftUnfinishedIsSettledAtTheNextStart) {
    // One store, with its intent record kept as it was just before the catalogue's write.
    struct Keep : sim::StepCheck {
        TempTree* tree;
        int writes = 0;
        std::string record;
        int before(FileStep step, const std::string&) override {
            if (step == FileStep::write && ++writes == 3) record = tree->read(".tov-disk.trd.intent");
            return 0;
        }
    } keep;
    keep.tree = &tree;
    ASSERT_EQ(map("disk.trd", fixture("hello.trd")), "");
    checked.set_check(&keep);
    ASSERT_EQ(receive(files, hobeta("notes", 'T', 600, 3, 1)), "notes.$T");
    checked.set_check(nullptr);
    ASSERT_FALSE(keep.record.empty());
    EXPECT_FALSE(tree.has(".tov-disk.trd.intent"));
    const Bytes old_image = fixture("hello.trd"), new_image = image("disk.trd");
    Bytes torn = new_image;  // the entry written, the system sector not
    std::copy(old_image.begin() + 0x800, old_image.begin() + 0x900, torn.begin() + 0x800);
    Bytes theirs = new_image;
    theirs[0x8F5] ^= 0x20;  // another program's label
    Bytes begun = new_image;  // the file's data in the free space, the old catalogue
    std::copy(old_image.begin(), old_image.begin() + 16 * 256, begun.begin());

    struct Case {
        const char* what;
        Bytes on_disk;
        std::string record;
        Bytes settled;
        const char* note;  // in the log, or null
    } cases[] = {
        {"torn", torn, keep.record, begun, "put back the catalogue that a change of an earlier run left torn"},
        {"whole", new_image, keep.record, new_image, nullptr},
        {"not begun", begun, keep.record, begun, nullptr},
        {"record cut short", begun, keep.record.substr(0, keep.record.size() - 1), begun,
         "removed the unfinished record of a change of an earlier run"},
        {"written since", theirs, keep.record, theirs,
         "left the catalogue as another program wrote it since a change of an earlier run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t said = console.output().size();
        tree.file("disk.trd", as_string(c.on_disk));
        tree.file(".tov-disk.trd.intent", c.record);
        LinuxFiles next{linux_file_steps(), note_log};
        ASSERT_EQ(next.map_image('D', tree.path("disk.trd")), "");
        next.select_drive(DRIVE_D);
        listing(next, "*.*");
        EXPECT_EQ(image("disk.trd"), c.settled);
        EXPECT_FALSE(tree.has(".tov-disk.trd.intent"));
        const std::string log = console.output().substr(said);
        if (c.note != nullptr) {
            EXPECT_NE(log.find(std::string(" disk.trd: ") + c.note), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("disk.trd"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace tov::host
