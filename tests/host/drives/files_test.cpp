/*
 * Runs LinuxFiles, which answers DOS file requests from Linux directories mapped to drive letters,
 * against real temporary trees. Most tests put files on the disk, make requests in DOS spelling,
 * and compare both the answers and what is then on the disk. The fixture shares one tree, mapped
 * as D:, and a step checker through which a test can make disk steps fail. Order matters in the
 * requests: a drive is mapped before it is selected, a search begins with find_first, and a new
 * file gets its name when it is closed. The last tests run once for each way of opening paths
 * beneath a root.
 */
#include "host/drives/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host/drives/beneath.h"
#include "host/pure/cp866.h"
#include "host/drives/staged_files.h"
#include "sim/doubles/checked_steps.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

using test::TempTree;

// The buffer is one byte longer than the capacity that current_dir is told, and that last byte
// must still be '#' afterwards. The result is read up to its NUL, so capacities here start at 1.
std::string current(LinuxFiles& files, std::size_t capacity = 512) {
    std::vector<char> out(capacity + 1, '#');
    files.current_dir(out.data(), capacity);
    EXPECT_EQ(out[capacity], '#') << "wrote past the capacity";
    return out.data();
}

// The DOS spelling of a Linux path below "/" on the default drive.
std::string on_c(const std::string& linux_path) {
    // This holds while C: is rooted at "/": "/tmp/x" becomes "C:\tmp\x". A C: mapped elsewhere
    // would need its root taken off first.
    std::string dos = "C:" + linux_path;
    for (char& c : dos) c = c == '/' ? '\\' : c;
    return dos;
}

std::string read_all(Files& files, const char* name) {
    int h = files.open_read(name);
    if (h < 0) return "<no file>";
    // The buffer takes its size from length(), so a read that returns fewer bytes shows as "<short
    // read>". An empty file gives "", which differs from "<no file>".
    std::string data(static_cast<std::size_t>(files.length(h)), '\0');
    std::int32_t n = files.read(h, reinterpret_cast<std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
    files.close(h);
    return n == static_cast<std::int32_t>(data.size()) ? data : "<short read>";
}

std::vector<std::string> listing(Files& files, const char* mask) {
    std::vector<std::string> names;
    FoundFile found{};
    // Both calls return 0 while there is a name, and any other value ends the loop. The bound of
    // 1000 names ends it even if a search went round in circles.
    for (int r = files.find_first(mask, found); r == 0 && names.size() < 1000; r = files.find_next(found)) {
        names.emplace_back(found.name);
    }
    return names;
}

// A drive D: on a fresh tree, current.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(files.map_drive('D', tree.root()));
        // Drives are numbered from 0 for A:, so 3 is D: and 4 is E:. Mapping a drive does not make
        // it current, hence the separate call.
        files.select_drive(3);
    }
    TempTree tree;
    // Must stay declared before files, which is built on it and goes on consulting it. Members are
    // destroyed in reverse order, so the tree and the steps outlive files.
    sim::CheckedSteps steps;
    LinuxFiles files{steps};
};

TEST(Drives, DefaultIsOneDriveCAtTheFileSystemRoot) {
    TempTree tree;
    tree.dir("home/zx");
    // No drive is mapped here, so this checks what a fresh object offers by itself.
    LinuxFiles files;
    files.start_in(tree.path("home/zx"));
    EXPECT_EQ(current(files), on_c(tree.path("home/zx")));
    EXPECT_EQ(files.linux_current_dir(), tree.path("home/zx"));
    files.start_in("/");
    EXPECT_EQ(current(files), "C:\\");
    EXPECT_EQ(files.linux_current_dir(), "/");
}

// Both roots hold work/games/arcade, and E: wins because work/games is the deeper one. D: is
// mapped last, so the order of mapping does not decide.
TEST(Drives, StartInTakesTheDeepestRootThatHoldsTheDirectory) {
    TempTree tree;
    tree.dir("work/games/arcade");
    LinuxFiles files;
    ASSERT_TRUE(files.map_drive('E', tree.path("work/games")));
    ASSERT_TRUE(files.map_drive('d', tree.path("work")));
    files.start_in(tree.path("work/games/arcade"));
    EXPECT_EQ(current(files), "E:\\arcade");
    files.start_in(tree.path("work"));
    EXPECT_EQ(current(files), "D:\\");
    // The path is resolved before it is compared with the roots, so "." and ".." in it change
    // nothing.
    files.start_in(tree.path("work/games/../games/arcade/."));
    EXPECT_EQ(current(files), "E:\\arcade");
}

TEST(Drives, StartOutsideEveryDriveIsTheRootOfC) {
    TempTree tree;
    tree.dir("drive");
    tree.dir("elsewhere");
    LinuxFiles files;
    // With C: moved away from "/", a directory can lie outside all drives. The fallback is then
    // the root of C:, also for a directory that does not exist.
    ASSERT_TRUE(files.map_drive('C', tree.path("drive")));
    files.start_in(tree.path("elsewhere"));
    EXPECT_EQ(current(files), "C:\\");
    EXPECT_EQ(files.linux_current_dir(), tree.path("drive"));
    files.start_in(tree.path("no such directory"));
    EXPECT_EQ(current(files), "C:\\");
}

TEST_F(FilesTest, MapDriveReplacesAndRefusesWhatIsNoDirectory) {
    tree.dir("one/sub");
    tree.dir("two");
    tree.file("plain", "x");
    ASSERT_TRUE(files.map_drive('E', tree.path("one")));
    // E: leaves its root first, so that the check after the second mapping can tell a reset
    // directory from one that was carried over.
    ASSERT_EQ(files.change_dir("E:\\sub"), 0);
    ASSERT_TRUE(files.map_drive('e', tree.path("two")));  // replaces, and starts at its root
    files.select_drive(4);
    EXPECT_EQ(current(files), "E:\\");
    EXPECT_EQ(files.linux_current_dir(), tree.path("two"));
    EXPECT_FALSE(files.map_drive('F', tree.path("plain")));
    EXPECT_FALSE(files.map_drive('F', tree.path("missing")));
    EXPECT_FALSE(files.map_drive('1', tree.path("two")));
    // None of the three refused calls made a drive F:, so selecting number 5 leaves E: current.
    files.select_drive(5);
    EXPECT_EQ(current(files), "E:\\");
}

TEST_F(FilesTest, EachDriveKeepsItsOwnDirectoryAndUnmappedDrivesChangeNothing) {
    tree.dir("a/deep");
    tree.dir("b/other");
    ASSERT_TRUE(files.map_drive('E', tree.path("b")));
    ASSERT_EQ(files.change_dir("a\\deep"), 0);
    ASSERT_EQ(files.change_dir("E:other"), 0);  // E's directory; D stays current
    EXPECT_EQ(current(files), "D:\\a\\deep");
    files.select_drive(4);
    EXPECT_EQ(current(files), "E:\\other");
    files.select_drive(3);
    EXPECT_EQ(current(files), "D:\\a\\deep");
    // 0, 1 and 25 are the letters A:, B: and Z: without a mapping. 26, -1 and 100 are no letters
    // at all and must not reach past the drive table.
    for (int unmapped : {0, 1, 25, 26, -1, 100}) {
        files.select_drive(unmapped);
        EXPECT_EQ(current(files), "D:\\a\\deep") << unmapped;
    }
}

TEST_F(FilesTest, CurrentDirSpellsNamesAsOnDiskInCp866) {
    tree.dir("Games/Игры");
    EXPECT_EQ(current(files), "D:\\");
    // The request comes in CP866 and in the wrong case, Cyrillic letters included. The DOS answer
    // has the spelling on disk in CP866, while the Linux path stays in UTF-8.
    ASSERT_EQ(files.change_dir("GAMES\\игры"_cp866), 0);
    EXPECT_EQ(current(files), "D:\\Games\\Игры"_cp866);
    EXPECT_EQ(files.linux_current_dir(), tree.path("Games/Игры"));
}

TEST_F(FilesTest, CurrentDirTooLongKeepsDriveAndEndWithAMark) {
    std::string deep = "first_directory/second_directory/third_directory/fourth";
    tree.dir(deep);
    ASSERT_EQ(files.change_dir(deep.c_str()), 0);
    std::string full = "D:\\first_directory\\second_directory\\third_directory\\fourth";
    // The capacity counts the closing NUL: the path has 58 characters, so 59 is the smallest
    // capacity that takes it whole.
    EXPECT_EQ(current(files, full.size() + 1), full);
    // Whole names are kept from the end as far as they fit. "D:\...\third_directory\fourth" has 29
    // characters, which with the NUL fill the 30 exactly.
    EXPECT_EQ(current(files, 30), "D:\\...\\third_directory\\fourth");
    EXPECT_EQ(current(files, 14), "D:\\...\\fourth");
    EXPECT_EQ(current(files, 11), "D:\\...urth");  // the last name alone does not fit
    EXPECT_EQ(current(files, 4), "D:\\");
    EXPECT_EQ(current(files, 1), "");
    // Each capacity in this range is too small for the full path, so each answer is a shortened
    // one.
    for (std::size_t capacity = 1; capacity <= full.size(); ++capacity) {
        std::string cut = current(files, capacity);
        EXPECT_LT(cut.size(), capacity);
        // "D:\..." and the NUL take 7 bytes, so from 8 on there is room for at least one character
        // of the path's end.
        if (capacity > 7) {
            EXPECT_EQ(cut.substr(0, 6), "D:\\...") << capacity;
            EXPECT_EQ(full.substr(full.size() - (cut.size() - 6)), cut.substr(6)) << capacity;
            // The longest step is "\second_directory" with 17 characters. When just one place is
            // missing for it, the 16 places that are there stay empty, and that is the largest
            // loss.
            EXPECT_GE(cut.size() + 16, capacity - 1) << capacity;  // at most part of one name is lost
        }
    }
    char untouched = '#';
    // With a capacity of 0 there is no room even for the NUL, so the call must write nothing.
    files.current_dir(&untouched, 0);
    EXPECT_EQ(untouched, '#');
}

TEST_F(FilesTest, ChangeDir) {
    tree.dir("GAMES/ARCADE");
    tree.dir("Игры");
    tree.dir("My Documents");
    tree.file("notes.txt", "x");
    // E: is mapped onto a directory that D: also reaches, so the two drives share directories on
    // disk but not a current directory.
    ASSERT_TRUE(files.map_drive('E', tree.path("GAMES")));
    struct Case {
        std::string start;  // entered first, from the root of D:
        std::string path;
        int result;
        std::string after;  // the current directory after the call
    };
    // A path without a leading backslash starts in the drive's current directory, so "d:arcade"
    // from GAMES leads to GAMES\ARCADE. A bare "D:" therefore succeeds and stays put, while an
    // empty path fails.
    const Case cases[] = {
        {"", "GAMES", 0, "D:\\GAMES"},
        {"", "games\\arcade", 0, "D:\\GAMES\\ARCADE"},  // wrong case, spelled as on disk
        {"", "GAMES/ARCADE/", 0, "D:\\GAMES\\ARCADE"},
        {"GAMES\\ARCADE", "\\GAMES", 0, "D:\\GAMES"},
        {"GAMES", "ARCADE", 0, "D:\\GAMES\\ARCADE"},
        {"GAMES\\ARCADE", "..", 0, "D:\\GAMES"},
        {"GAMES\\ARCADE", "..\\..\\..\\..", 0, "D:\\"},  // never above the root
        {"", "..", 0, "D:\\"},
        {"GAMES", ".\\.\\ARCADE\\.", 0, "D:\\GAMES\\ARCADE"},
        {"", "D:\\GAMES\\ARCADE", 0, "D:\\GAMES\\ARCADE"},
        {"GAMES", "d:arcade", 0, "D:\\GAMES\\ARCADE"},
        {"GAMES", "D:", 0, "D:\\GAMES"},
        {"", "ИГРЫ"_cp866, 0, "D:\\Игры"_cp866},
        {"", "GAMES  ", 0, "D:\\GAMES"},
        {"", "mydocu~1", 0, "D:\\My Documents"},  // a long name by its short name
        {"GAMES", "MISSING", -1, "D:\\GAMES"},
        {"GAMES", "\\GAMES\\MISSING", -1, "D:\\GAMES"},  // nothing of a failed path is kept
        {"GAMES", "..\\notes.txt", -1, "D:\\GAMES"},
        {"GAMES", "", -1, "D:\\GAMES"},
        {"GAMES", "Z:\\", -1, "D:\\GAMES"},
        {"GAMES", "E:\\ARCADE", 0, "D:\\GAMES"},  // changes E's directory, not the drive
    };
    for (const Case& c : cases) {
        // Going back to the root makes the rows independent of each other, whatever directory the
        // row before ended in.
        ASSERT_EQ(files.change_dir("D:\\"), 0);
        // An empty start means the root itself. It is not passed on, since change_dir refuses an
        // empty path.
        if (!c.start.empty()) {
            ASSERT_EQ(files.change_dir(c.start.c_str()), 0) << c.start;
        }
        EXPECT_EQ(files.change_dir(c.path.c_str()), c.result) << c.path;
        EXPECT_EQ(current(files), c.after) << c.path;
    }
    // The row with E:\ARCADE could show only that D: stayed current. Its effect on E: is visible
    // once that drive is selected.
    files.select_drive(4);
    EXPECT_EQ(current(files), "E:\\ARCADE");
}

TEST_F(FilesTest, ExistsIgnoresCaseAndTrailingBlanks) {
    tree.file("ReadMe.Txt", "x");
    tree.file("файл.txt", "x");
    tree.dir("GAMES/Arcade");
    tree.file("GAMES/Arcade/PAC.$C", "x");
    // The short name drops the blanks, takes the first six letters in capitals and adds a number:
    // AVERYL~1.TXT.
    tree.file("A very long name.txt", "x");
    tree.symlink("DEAD.LNK", "nowhere");
    // Directories count as existing, and so does a link whose target is missing, because the name
    // itself is taken.
    for (std::string name : {"ReadMe.Txt", "README.TXT", "readme.txt", "README.TXT ", "README.TXT  ", "games",
                             "GAMES\\ARCADE", "d:\\games\\arcade\\pac.$c", "games/arcade/PAC.$C", "ФАЙЛ.TXT"_cp866,
                             "AVERYL~1.TXT", "dead.lnk", "."}) {
        EXPECT_TRUE(files.exists(name.c_str())) << name;
    }
    // Only blanks at the end are ignored: a dot at the end or a blank in front makes another name.
    // PAC.$C exists, but in a subdirectory, and AVERYL~2.TXT is a number that no file was given.
    for (std::string name : {"READ.TXT", "README", "README.TXT.", " README.TXT", "PAC.$C", "MISSING\\README.TXT",
                             "Z:README.TXT", "AVERYL~2.TXT", ""}) {
        EXPECT_FALSE(files.exists(name.c_str())) << name;
    }
}

TEST_F(FilesTest, CreateNewIsExclusiveAlsoAgainstCaseTwins) {
    tree.file("TAKEN.$C", "old");
    tree.dir("GAMES");
    tree.file("A long file name.txt", "long");
    int h = files.create_new("NEW.$C ");  // the blank is not part of the name
    ASSERT_GE(h, 0);
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(files.write(h, data, sizeof data), 5);
    std::uint8_t back[1];
    EXPECT_EQ(files.read(h, back, 1), -1);  // not open for reading
    EXPECT_EQ(files.close(h), 0);
    EXPECT_EQ(tree.read("NEW.$C"), std::string("\1\2\3\4\5"));

    // A name is taken by the file just stored, by one that differs in case, by a directory, and by
    // the short name of a long one.
    for (const char* taken : {"NEW.$C", "new.$c", "taken.$c", "TAKEN.$C", "games", "ALONGF~1.TXT"}) {
        EXPECT_EQ(files.create_new(taken), -1) << taken;
    }
    // The refused calls must not have emptied or replaced the files whose names they asked for.
    EXPECT_EQ(tree.read("TAKEN.$C"), "old");
    EXPECT_EQ(tree.read("A long file name.txt"), "long");
    EXPECT_EQ(files.create_new("MISSING\\X.$C"), -1);
    // Linux file systems commonly allow 255 bytes in a name, so 300 are refused. The next two
    // names, "" and "..", name no file that could be made.
    EXPECT_EQ(files.create_new(std::string(300, 'N').c_str()), -1);  // longer than the file system allows
    EXPECT_EQ(files.create_new(""), -1);
    EXPECT_EQ(files.create_new(".."), -1);

    // The directory is found as GAMES although it is asked for as "games". The new file keeps the
    // spelling of the request, turned from CP866 into UTF-8.
    h = files.create_new("games\\ИГРА.$C"_cp866);
    ASSERT_GE(h, 0);
    EXPECT_EQ(files.close(h), 0);
    EXPECT_TRUE(tree.has("GAMES/ИГРА.$C"));
}

// The case twins of a name are known without reading the directory again:
// what another program adds, renames or removes between two requests counts
// at once, also in a directory that another request read meanwhile.
TEST_F(FilesTest, CaseTwinsThatAnotherProgramMakesOrRemovesCountAtOnce) {
    tree.file("a.txt", "a");
    tree.dir("OTHER");
    // Asking before the file exists gives LinuxFiles the chance to remember the directory without
    // it. The next answer must not come from that memory.
    EXPECT_FALSE(files.exists("TWIN.TXT"));
    tree.file("twin.Txt", "1");  // made by another program
    EXPECT_TRUE(files.exists("TWIN.TXT"));
    EXPECT_EQ(files.create_new("TWIN.TXT"), -1);
    ASSERT_EQ(std::rename(tree.path("twin.Txt").c_str(), tree.path("Moved.txt").c_str()), 0);
    EXPECT_FALSE(files.exists("TWIN.TXT"));
    EXPECT_TRUE(files.exists("MOVED.TXT"));
    EXPECT_FALSE(files.exists("OTHER\\X.TXT"));  // another directory between two looks at this one
    tree.remove("Moved.txt");
    EXPECT_FALSE(files.exists("MOVED.TXT"));
    // The twin was renamed and then removed, so the name is free again and an exclusive create
    // succeeds.
    int h = files.create_new("twin.txt");
    ASSERT_GE(h, 0);
    EXPECT_EQ(files.close(h), 0);
    EXPECT_TRUE(files.exists("TWIN.TXT"));
    // A file that is created and closed without a write is stored empty, hence "" and not "<no
    // file>".
    EXPECT_EQ(read_all(files, "Twin.TXT"), "");
}

TEST_F(FilesTest, ShortWriteIsReportedAndTheFileIsNotStored) {
    // A file size limit makes the kernel refuse the rest of a write, as a full disk does.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write return an error instead.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    int h = files.create_new("FULL.$C");
    ASSERT_GE(h, 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::vector<std::uint8_t> data(300, 0x55);
    // Of these 200 bytes the first 100 fit under the limit, so the count is 100. The next write
    // starts at the limit, where not one byte fits, and returns -1.
    std::int32_t first = files.write(h, data.data(), 200);
    std::int32_t second = files.write(h, data.data(), 50);
    // The limit and the handler apply to the whole process, so they are put back before the
    // checks, whose output may itself go to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, -1);
    // A file the disk did not take whole never gets its name.
    EXPECT_EQ(files.close(h), -1);
    EXPECT_FALSE(tree.has("FULL.$C"));
    // The empty listing also shows that no leftover of the unfinished file can be seen from DOS.
    EXPECT_EQ(listing(files, "*.*"), std::vector<std::string>{});
}

TEST_F(FilesTest, OpenReadAndRemoveResolveCaseShortNamesAndDirectories) {
    tree.file("Data.Bin", "data");
    tree.file("Long Name Here.bin", "long one");
    tree.file("GAMES/FOO.$C", "in games");
    // FOO.$C exists both here and in GAMES with different contents, so a lookup in the wrong
    // directory shows up in the text that is read or in the file that is deleted.
    tree.file("FOO.$C", "in root");
    tree.file("GAMES/Long Game Name.$C", "long game");
    EXPECT_EQ(read_all(files, "DATA.BIN"), "data");
    EXPECT_EQ(read_all(files, "longna~1.bin"), "long one");
    EXPECT_EQ(read_all(files, "D:\\GAMES\\FOO.$C"), "in games");
    EXPECT_EQ(read_all(files, "GAMES\\FOO.$C"), "in games");
    EXPECT_EQ(read_all(files, "games/LONGGA~1.$C"), "long game");
    EXPECT_EQ(read_all(files, "FOO.$C"), "in root");
    EXPECT_EQ(files.open_read("GAMES"), -1);  // a directory is no file
    EXPECT_EQ(files.open_read("MISSING"), -1);

    EXPECT_EQ(files.remove("GAMES\\FOO.$C"), 0);
    EXPECT_FALSE(tree.has("GAMES/FOO.$C"));
    EXPECT_EQ(tree.read("FOO.$C"), "in root");
    EXPECT_EQ(files.remove("D:\\GAMES\\LONGGA~1.$C"), 0);
    EXPECT_FALSE(tree.has("GAMES/Long Game Name.$C"));
    EXPECT_EQ(files.remove("data.bin"), 0);
    EXPECT_EQ(files.remove("data.bin"), -1);
    // remove deletes files and leaves directories alone, even when asked for one by its exact
    // name.
    EXPECT_EQ(files.remove("GAMES"), -1);
    EXPECT_TRUE(tree.has("GAMES"));
}

TEST_F(FilesTest, HandlesComeFromASmallTable) {
    tree.file("F", "x");
    std::vector<int> open;
    // Nothing is closed in this loop, so it counts how many handles can be open together. The
    // bound of 100 ends it if the table had no limit.
    for (int h = files.open_read("F"); h >= 0 && open.size() < 100; h = files.open_read("F")) open.push_back(h);
    EXPECT_EQ(open.size(), 8u);
    EXPECT_EQ(files.create_new("G"), -1);  // no free handle: nothing is made
    EXPECT_FALSE(tree.has("G"));
    EXPECT_EQ(files.close(open[3]), 0);
    EXPECT_EQ(files.close(open[3]), -1);
    // The other seven handles are still open, so the freed one is the only one that can be given
    // out.
    EXPECT_EQ(files.open_read("F"), open[3]);
    for (int h : open) EXPECT_EQ(files.close(h), 0);
    std::uint8_t byte = 0;
    // -1 is what a failed open returns, and 8 is the number of handles counted above. Callers may
    // pass either on, so each call must refuse them.
    for (int bad : {-1, 8, 1000}) {
        EXPECT_EQ(files.read(bad, &byte, 1), -1);
        EXPECT_EQ(files.write(bad, &byte, 1), -1);
        EXPECT_EQ(files.length(bad), -1);
        EXPECT_EQ(files.close(bad), -1);
    }
}

TEST_F(FilesTest, SearchListsNormalFilesUnderDosNamesSortedByRealName) {
    tree.file("README.TXT", "12345");
    tree.file("b.txt", "");
    tree.file("NOEXT", "1");
    tree.file("Long File Name.txt", "22");
    tree.file("longfilename.txt", "333");
    tree.file("a.b.c", "x");
    tree.file("é.txt", "x");  // a letter CP866 lacks
    tree.file("файл.txt", "x");
    tree.file(".hidden", "x");
    tree.dir("DIR.EXT");
    tree.symlink("LINK.TXT", "README.TXT");
    tree.symlink("DEAD.TXT", "nowhere");
    // A pipe is no normal file, and opening one to read can block until a writer comes. Like the
    // directory, the hidden file and the dead link, it is missing from the expected list.
    ASSERT_EQ(::mkfifo(tree.path("PIPE").c_str(), 0600), 0);

    // The order is that of the bytes of the real names: capitals, then small letters, then letters
    // beyond ASCII. "Long File Name.txt" therefore comes before "longfilename.txt" and gets ~1.
    // "a.b.c" loses its first dot and becomes AB~1.C.
    const std::vector<std::string> all = {"LINK.TXT", "LONGFI~1.TXT", "NOEXT",          "README.TXT",    "AB~1.C",
                                          "b.txt",    "LONGFI~2.TXT", "_~1.TXT",        "файл.txt"_cp866};
    EXPECT_EQ(listing(files, "*.*"), all);
    EXPECT_EQ(listing(files, "*.*"), all);  // the same names every time
    // A mask without a dot matches just names without an extension, unlike "*.*", which matches
    // those as well.
    EXPECT_EQ(listing(files, "*"), std::vector<std::string>{"NOEXT"});
    // A '?' may also stand for no character at the end of a part, so four of them match "b.txt"
    // but not the eight characters of "LONGFI~1".
    EXPECT_EQ(listing(files, "????.TXT"), (std::vector<std::string>{"LINK.TXT", "b.txt", "_~1.TXT", "файл.txt"_cp866}));
    EXPECT_TRUE(listing(files, "*.$C").empty());

    FoundFile found{};
    ASSERT_EQ(files.find_first("LINK.TXT", found), 0);
    EXPECT_EQ(found.size, 5u);  // the target's size
    // The end of a search is 1, not the -1 of a failed call, and asking again after the end gives
    // the same answer.
    EXPECT_EQ(files.find_next(found), 1);
    EXPECT_EQ(files.find_next(found), 1);
    ASSERT_EQ(files.find_first("b.*", found), 0);
    EXPECT_EQ(found.size, 0u);

    // Every listed name fetches its own file.
    EXPECT_EQ(read_all(files, "LONGFI~1.TXT"), "22");
    EXPECT_EQ(read_all(files, "LONGFI~2.TXT"), "333");
    EXPECT_EQ(read_all(files, "_~1.TXT"), "x");
    EXPECT_EQ(read_all(files, "AB~1.C"), "x");
}

// Names on the disk that are no valid UTF-8: each malformed byte is one '_'
// of the name, which is then listed under a generated short name (never cut
// at a NUL that an overlong form would decode to) that fetches the file.
TEST(Files, NamesWithMalformedUtf8GetGeneratedShortNamesAndFetchTheirFiles) {
    struct Case {
        std::string real;
        std::string listed;
    };
    // In the first row A, two bytes, B and three bytes give "A__B___", of which six characters
    // stay: A__B__~1. Literals are split where the next letter is a hex digit, since "\x80B" would
    // be read as one escape.
    const Case cases[] = {
        {"A\xC0\x80" "B\xED\xA0\x80.txt", "A__B__~1.TXT"},  // an overlong NUL, a surrogate
        {"\xE0\x80\xAFx.txt", "___X~1.TXT"},                   // an overlong '/'
        {"\xF0\x82\x82\xAC" "euro.txt", "____EU~1.TXT"},       // an overlong euro sign
        {"big\xF4\x90\x80\x80.txt", "BIG___~1.TXT"},           // above U+10FFFF
        {"cut\xD0.txt", "CUT_~1.TXT"},                          // cut short by the dot
        {"end\xE2\x82", "END__~1"},                             // cut short by the end
        {"\x80\xBF.bin", "__~1.BIN"},                           // lone continuation bytes
    };
    // A fresh tree for each row leaves one file in the listing, so its number is ~1 whatever the
    // other rows contain.
    for (const Case& c : cases) {
        TempTree tree;
        LinuxFiles files;
        ASSERT_TRUE(files.map_drive('D', tree.root()));
        files.select_drive(3);
        tree.file(c.real, "bytes of " + c.listed);
        EXPECT_EQ(listing(files, "*.*"), std::vector<std::string>{c.listed}) << c.listed;
        EXPECT_EQ(read_all(files, c.listed.c_str()), "bytes of " + c.listed);
    }
}

TEST_F(FilesTest, ShortNamesStepAroundRealNamesAndWidenTheirNumber) {
    tree.file("LONGFI~1.TXT", "real");
    tree.file("longfilename.txt", "long");
    // The numbers 101 to 110 have equal width, so the byte order of the names is also the order of
    // i.
    for (int i = 1; i <= 10; ++i) tree.file("many names " + std::to_string(100 + i) + ".dat", std::to_string(i));
    std::vector<std::string> names = listing(files, "*.*");
    // LONGFI~1.TXT belongs to a real file, so the long name moves on to ~2. The tenth file needs
    // "~10", and the stem shrinks from six letters to five to keep eight characters: MANYN~10.
    EXPECT_EQ(names, (std::vector<std::string>{"LONGFI~1.TXT", "LONGFI~2.TXT", "MANYNA~1.DAT", "MANYNA~2.DAT",
                                               "MANYNA~3.DAT", "MANYNA~4.DAT", "MANYNA~5.DAT", "MANYNA~6.DAT",
                                               "MANYNA~7.DAT", "MANYNA~8.DAT", "MANYNA~9.DAT", "MANYN~10.DAT"}));
    EXPECT_EQ(read_all(files, "LONGFI~1.TXT"), "real");
    EXPECT_EQ(read_all(files, "LONGFI~2.TXT"), "long");
    EXPECT_EQ(read_all(files, "MANYN~10.DAT"), "10");
}

TEST_F(FilesTest, ShortNamesOfASearchStayWithTheirFilesUntilTheNextSearch) {
    for (char c : std::string("abc")) tree.file(std::string("long file ") + c + ".txt", std::string(1, c));
    ASSERT_EQ(listing(files, "LONG*.TXT"), (std::vector<std::string>{"LONGFI~1.TXT", "LONGFI~2.TXT", "LONGFI~3.TXT"}));
    // Numbering the directory anew at this point would give ~1 to file b, and a program working
    // through its list would then fetch or delete the wrong file.
    ASSERT_EQ(files.remove("LONGFI~1.TXT"), 0);
    EXPECT_FALSE(tree.has("long file a.txt"));
    EXPECT_EQ(read_all(files, "longfi~2.txt"), "b");
    EXPECT_EQ(read_all(files, "LONGFI~3.TXT"), "c");
    EXPECT_EQ(read_all(files, "LONGFI~1.TXT"), "<no file>");  // its file is gone; no other takes its name
    EXPECT_FALSE(files.exists("LONGFI~1.TXT"));
    ASSERT_EQ(files.remove("D:\\LONGFI~2.TXT"), 0);
    EXPECT_EQ(tree.read("long file c.txt"), "c");
    // A new search names the directory as it now is.
    EXPECT_EQ(listing(files, "*.*"), std::vector<std::string>{"LONGFI~1.TXT"});
    EXPECT_EQ(read_all(files, "LONGFI~1.TXT"), "c");
    EXPECT_EQ(read_all(files, "LONGFI~3.TXT"), "<no file>");
}

TEST_F(FilesTest, ANameWithControlBytesIsListedUnderAShortNameAndKeptAsItIs) {
    tree.file("\x1b]0;pwn\x07.txt", "title");
    // The escape byte, ']' and ';' each become '_', which gives "__0_PWN_". Its first six
    // characters make the stem __0_PW.
    ASSERT_EQ(listing(files, "*.*"), std::vector<std::string>{"__0_PW~1.TXT"});
    EXPECT_EQ(read_all(files, "__0_PW~1.TXT"), "title");
    EXPECT_TRUE(tree.has("\x1b]0;pwn\x07.txt"));
    EXPECT_EQ(files.remove("__0_PW~1.TXT"), 0);
    EXPECT_FALSE(tree.has("\x1b]0;pwn\x07.txt"));
}

TEST_F(FilesTest, CaseTwinsAreListedUnderNamesThatDifferWithoutRegardToCase) {
    tree.file("UPPER.txt", "first");
    tree.file("upper.TXT", "second");
    tree.file("Mixed.Dat", "file");
    tree.dir("MIXED.DAT");  // a directory keeps its name beside a file
    // "UPPER.txt" comes first in byte order and keeps its name. To DOS "upper.TXT" would be the
    // same name, so it is listed as UPPER~1.TXT.
    ASSERT_EQ(listing(files, "*.*"), (std::vector<std::string>{"Mixed.Dat", "UPPER.txt", "UPPER~1.TXT"}));
    EXPECT_EQ(listing(files, "upper.txt"), std::vector<std::string>{"UPPER.txt"});
    LinuxFiles fresh;  // no search made: the names are found all the same
    ASSERT_TRUE(fresh.map_drive('D', tree.root()));
    fresh.select_drive(3);
    // files has made searches and fresh has not, yet both must give the same answers, so the names
    // cannot depend on an earlier listing.
    for (Files* f : {static_cast<Files*>(&files), static_cast<Files*>(&fresh)}) {
        EXPECT_EQ(read_all(*f, "UPPER.txt"), "first");
        EXPECT_EQ(read_all(*f, "UPPER.TXT"), "first");
        EXPECT_EQ(read_all(*f, "upper~1.txt"), "second");
        EXPECT_EQ(read_all(*f, "MIXED.DAT"), "file");
    }
    // The same DOS name read the file above. Where a directory is wanted, it leads to the
    // directory instead.
    EXPECT_EQ(files.change_dir("mixed.dat"), 0);
}

TEST_F(FilesTest, SearchWithADirectoryInTheMask) {
    tree.file("TOP.TXT", "top");
    tree.file("GAMES/PAC.$C", "pac");
    tree.file("GAMES/ELITE.$B", "elite");
    tree.file("GAMES/Sub/DEEP.$C", "deep");
    EXPECT_EQ(listing(files, "D:\\GAMES\\*.$C"), std::vector<std::string>{"PAC.$C"});
    EXPECT_EQ(listing(files, "games/*.*"), (std::vector<std::string>{"ELITE.$B", "PAC.$C"}));
    EXPECT_EQ(listing(files, "\\GAMES\\SUB\\*.*"), std::vector<std::string>{"DEEP.$C"});
    // Without a backslash after the colon the mask applies to D:'s current directory, which is
    // still the root at this point.
    EXPECT_EQ(listing(files, "D:*.TXT"), std::vector<std::string>{"TOP.TXT"});
    ASSERT_EQ(files.change_dir("GAMES\\SUB"), 0);
    EXPECT_EQ(listing(files, "..\\*.$?"), (std::vector<std::string>{"ELITE.$B", "PAC.$C"}));
    EXPECT_EQ(listing(files, "..\\..\\*.*"), std::vector<std::string>{"TOP.TXT"});
    EXPECT_TRUE(listing(files, "MISSING\\*.*").empty());
    EXPECT_TRUE(listing(files, "Z:\\*.*").empty());
    // A path that ends in a backslash has no mask after it and finds nothing, although the
    // directory exists.
    EXPECT_TRUE(listing(files, "..\\").empty());
}

// A chain of nested directories with long names, made relative to each other
// so that it may reach deeper than a path can name; removed the same way.
struct DeepChain {
    DeepChain(const std::string& top, std::size_t depth, std::size_t name_length) {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        for (std::size_t level = 0; level < depth && fd >= 0; ++level) {
            std::string name(name_length, static_cast<char>('a' + level % 26));
            // A failure ends the chain early and leaves fewer names, so the user of the struct has
            // to check their count.
            if (::mkdirat(fd, name.c_str(), 0700) != 0) break;
            // The handle of the parent moves into the list, and fd goes on to the new directory.
            // The last fd never gets into the list and is closed after the loop.
            fds.push_back(fd);
            names.push_back(name);
            fd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        }
        if (fd >= 0) ::close(fd);
    }
    ~DeepChain() {
        // Goes from the deepest level up, since a directory can be removed only when it is empty.
        // Each is named relative to its parent's handle, so the length of the full path does not
        // matter.
        for (std::size_t i = fds.size(); i > 0; --i) {
            ::unlinkat(fds[i - 1], names[i - 1].c_str(), AT_REMOVEDIR);
            ::close(fds[i - 1]);
        }
    }
    std::vector<int> fds;  // the directory that holds each level
    std::vector<std::string> names;
};

TEST_F(FilesTest, PathsLeadIntoNoDirectoryTooDeepForItsFilesToBeNamed) {
    // 21 levels of 200 letters and a slash are 4221 characters, more than the 4096 of PATH_MAX on
    // Linux. The chain is destroyed before the fixture's tree, which might not be able to name the
    // deepest levels.
    DeepChain chain(tree.root(), 21, 200);
    ASSERT_EQ(chain.names.size(), 21u);
    std::string linux = tree.root();
    std::size_t entered = 0;
    for (const std::string& name : chain.names) {
        std::string before = current(files);
        // All letters of a name are the same, so the first level is "aaaaaa~1". It has no twin in
        // its directory, hence the 1.
        std::string dos_name = name.substr(0, 6) + "~1";
        // A directory may be entered if a slash and a name of NAME_MAX bytes still fit behind its
        // path. With 255 for NAME_MAX the path so far must be shorter than 3639 characters. The
        // comparison is strict because PATH_MAX includes the NUL.
        bool room = linux.size() + 1 + name.size() + 1 + NAME_MAX < PATH_MAX;
        ASSERT_EQ(files.change_dir(dos_name.c_str()), room ? 0 : -1) << "level " << entered + 1;
        if (!room) {
            EXPECT_EQ(current(files), before);  // as for a missing directory
            EXPECT_EQ(files.create_new((dos_name + "\\NEW.$C").c_str()), -1);
            break;
        }
        linux += "/" + name;
        ++entered;
        EXPECT_EQ(files.linux_current_dir(), linux);
    }
    // With a root path shorter than 222 characters at least 18 levels fit. Fewer than 21 shows
    // that the limit was met before the chain ended.
    ASSERT_GE(entered, 18u);
    ASSERT_LT(entered, 21u);
    // Every name fits in the deepest directory entered: made, listed, read and deleted.
    std::string longest(NAME_MAX, 'z');
    int h = files.create_new(longest.c_str());
    ASSERT_GE(h, 0);
    const std::uint8_t data[] = {'d', 'e', 'e', 'p'};
    EXPECT_EQ(files.write(h, data, sizeof data), 4);
    EXPECT_EQ(files.close(h), 0);
    // The next directory of the chain may lie beside this file, but a listing holds no
    // directories.
    ASSERT_EQ(listing(files, "*.*"), std::vector<std::string>{"ZZZZZZ~1"});
    EXPECT_EQ(read_all(files, "ZZZZZZ~1"), "deep");
    EXPECT_EQ(files.remove("ZZZZZZ~1"), 0);
    // The whole chain in one path is refused as well.
    std::string all = "D:";
    // The first step adds a backslash, so the path starts at the root of D: and not in the deep
    // current directory.
    for (const std::string& name : chain.names) all += "\\" + name.substr(0, 6) + "~1";
    std::string here = current(files);
    EXPECT_EQ(files.change_dir(all.c_str()), -1);
    EXPECT_EQ(current(files), here);
}

TEST_F(FilesTest, AFileBeyondFourGigabytesIsListedWithTheLargestSize) {
    tree.file("HUGE.BIN");
    // 5 GiB do not fit in 32 bits, and cutting off the high bits would leave a believable 1 GiB.
    // The size must stop at the largest value instead.
    ASSERT_EQ(::truncate(tree.path("HUGE.BIN").c_str(), 5LL << 30), 0);  // sparse: takes no room
    FoundFile found{};
    ASSERT_EQ(files.find_first("HUGE.BIN", found), 0);
    EXPECT_EQ(found.size, UINT32_MAX);
    int h = files.open_read("HUGE.BIN");
    ASSERT_GE(h, 0);
    // length() returns a signed number, so it stops at INT32_MAX, half of what the listing can
    // show.
    EXPECT_EQ(files.length(h), INT32_MAX);
    files.close(h);
}

// Refuses every write with a full disk.
struct FullDisk : sim::StepCheck {
    // The value returned is the errno the step fails with, and 0 lets it go on. Creating and
    // closing are therefore not disturbed.
    int before(FileStep step, const std::string&) override { return step == FileStep::write ? ENOSPC : 0; }
};

TEST_F(FilesTest, EachFailedCallKeepsItsReasonUntilTheNextCall) {
    tree.file("TAKEN.TXT", "x");
    EXPECT_EQ(files.open_read("NONE.TXT"), -1);
    EXPECT_EQ(files.last_error(), ENOENT);
    EXPECT_EQ(files.create_new("taken.txt"), -1);
    EXPECT_EQ(files.last_error(), EEXIST);
    EXPECT_EQ(files.remove("NONE.TXT"), -1);
    EXPECT_EQ(files.last_error(), ENOENT);
    // Opens, measures, reads and closes a file that exists, so the 0 that follows comes after a
    // run of successful calls.
    EXPECT_EQ(read_all(files, "TAKEN.TXT"), "x");
    EXPECT_EQ(files.last_error(), 0) << "calls that succeed clear it";

    FullDisk full;
    steps.set_check(&full);
    int h = files.create_new("NEW.TXT");
    ASSERT_GE(h, 0);
    const std::uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(files.write(h, data, sizeof data), -1);
    EXPECT_EQ(files.last_error(), ENOSPC);
    EXPECT_EQ(files.close(h), -1);
    EXPECT_EQ(files.last_error(), ENOSPC) << "the close that does not store the file says why";
    // The check is a local of this test, while steps belongs to the fixture and lives longer, so
    // the pointer is taken back before the local goes.
    steps.set_check(nullptr);
    EXPECT_FALSE(tree.has("NEW.TXT"));
}

// A directory swapped for a symbolic link while tov runs leads no request
// out of the drives, whichever way paths are opened beneath a root: the
// kernel's openat2 or tov's own walk. Links that stay inside keep working.

int store(Files& files, const char* name) {
    int h = files.create_new(name);
    if (h < 0) return -1;
    const std::uint8_t data[] = {'n', 'e', 'w'};
    // The result of the write is not looked at: a file that was not written whole fails at close,
    // whose result is returned.
    files.write(h, data, sizeof data);
    return files.close(h);
}

class BeneathWays : public ::testing::TestWithParam<Beneath> {};

// open_beneath on its own: what stays beneath opens, what would leave does not.
TEST_P(BeneathWays, OpensWhatStaysBeneathAndRefusesEveryWayOut) {
    TempTree tree;
    tree.file("root/a/file.txt", "in");
    tree.file("outside/secret.txt", "out");
    tree.symlink("root/a/up", "../a");                                // climbs, stays
    tree.symlink("root/a/abs", tree.path("outside"));                 // absolute
    tree.symlink("root/a/rel", "../../outside");                      // climbs out
    tree.symlink("root/a/loop", "loop");                              // a loop
    tree.symlink("root/a/proc", "/proc/self/cwd");                    // a magic link's way
    // O_PATH gives a handle that serves as a starting point for other opens, without opening the
    // directory for reading.
    int root = ::open(tree.path("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    // ".." is taken from where a link leads, not struck out of the text. In "a/./up/../a/file.txt"
    // up leads to root/a, ".." to root, and a/file.txt exists there. By the text alone it would be
    // a/a/file.txt, which does not. An empty path opens the root itself.
    struct Case {
        const char* path;
        int error;  // 0: opens
    } cases[] = {
        {"a/file.txt", 0}, {"a/up/file.txt", 0}, {"a/./up/../a/file.txt", 0}, {"", 0}, {"a", 0},
        {"a/abs/secret.txt", EXDEV}, {"a/rel/secret.txt", EXDEV}, {"../outside/secret.txt", EXDEV},
        {"a/../../outside/secret.txt", EXDEV}, {"/etc/passwd", EXDEV}, {"a/proc", EXDEV},
        {"a/loop", ELOOP}, {"a/missing", ENOENT}, {"a/file.txt/x", ENOTDIR},
    };
    for (const Case& c : cases) {
        // Cleared so that an errno left by the row before cannot pass for the error of this one.
        errno = 0;
        int fd = open_beneath(root, c.path, O_RDONLY, GetParam());
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.path;
        if (fd >= 0) ::close(fd);
    }
    // O_NOFOLLOW opens a last link as itself (with O_PATH), never its target.
    int link = open_beneath(root, "a/abs", O_PATH | O_NOFOLLOW, GetParam());
    // The target of a/abs lies outside, but the link itself lies beneath the root, so opening the
    // link is allowed.
    EXPECT_GE(link, 0);
    if (link >= 0) ::close(link);
    ::close(root);
}

// C: is root/, with the current directory sub/, which is then swapped for a
// link; outside/ belongs to no drive, inner/ and D:'s other/ do.
class SwappedDirectory : public ::testing::TestWithParam<Beneath> {
protected:
    void SetUp() override {
        tree.file("root/sub/mine.txt", "mine");
        tree.file("root/inner/inner.txt", "inner");
        tree.file("other/theirs.txt", "theirs");
        tree.file("outside/secret.txt", "secret");
        ASSERT_TRUE(files.map_drive('C', tree.path("root")));
        ASSERT_TRUE(files.map_drive('D', tree.path("other")));
        // Picks the way under test before the first request, so that entering sub/ and the listing
        // below already use it.
        files.directory_rules().beneath = GetParam();
        files.start_in(tree.path("root"));
        ASSERT_EQ(files.change_dir("sub"), 0);
        // This search happens before any swap, so the tests also cover names and directories that
        // LinuxFiles may remember from it.
        ASSERT_EQ(listing(files, "*.*"), std::vector<std::string>{"mine.txt"});
    }
    // Puts a link to `target` where sub/ was; sub/ lives on as sub.moved/.
    void swap_for(const std::string& target) {
        ASSERT_EQ(std::rename(tree.path("root/sub").c_str(), tree.path("root/sub.moved").c_str()), 0);
        // A relative target counts from root/, where the link lies: "inner" is root/inner, and
        // "../outside" is the directory beside root/.
        tree.symlink("root/sub", target);
    }
    TempTree tree;
    LinuxFiles files;
};

TEST_P(SwappedDirectory, ALinkOutLeadsNoRequestOutsideTheDrives) {
    // An absolute target and a relative one leave the root in different ways, and both must be
    // refused.
    for (const std::string& target : {tree.path("outside"), std::string("../outside")}) {
        SCOPED_TRACE(target);
        // A file created before the swap and stored after it.
        int early = files.create_new("early.txt");
        ASSERT_GE(early, 0);
        const std::uint8_t data[] = {'e'};
        ASSERT_EQ(files.write(early, data, 1), 1);
        swap_for(target);

        // From here each kind of request is tried through the link: search, lookup, read, delete,
        // create and change of directory. The read is made both from the current directory and by
        // full path.
        EXPECT_TRUE(listing(files, "*.*").empty());
        EXPECT_FALSE(files.exists("secret.txt"));
        EXPECT_EQ(read_all(files, "secret.txt"), "<no file>");
        EXPECT_EQ(read_all(files, "C:\\sub\\secret.txt"), "<no file>");
        EXPECT_EQ(files.remove("secret.txt"), -1);
        EXPECT_EQ(store(files, "tosend.txt"), -1);
        EXPECT_NE(files.change_dir("\\sub"), 0);
        // The early file takes its name in the directory it was created in.
        EXPECT_EQ(files.close(early), 0);
        // The rename moved the directory without replacing it, so the file is found under the
        // directory's new name.
        EXPECT_TRUE(tree.has("root/sub.moved/early.txt"));

        EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
        EXPECT_FALSE(tree.has("outside/tosend.txt"));
        EXPECT_FALSE(tree.has("outside/early.txt"));
        // Back as it was, for the next target.
        tree.remove("root/sub");
        ASSERT_EQ(std::rename(tree.path("root/sub.moved").c_str(), tree.path("root/sub").c_str()), 0);
        // Left in place, this file would make the create_new of the next round fail, since that
        // refuses a name already taken.
        tree.remove("root/sub/early.txt");
    }
}

TEST_P(SwappedDirectory, ALinkThatStaysInsideSomeDriveIsFollowed) {
    struct Case {
        std::string target, file, content;
    } cases[] = {
        {"inner", "inner.txt", "inner"},
        {tree.path("root/inner"), "inner.txt", "inner"},
        {tree.path("other"), "theirs.txt", "theirs"},
        {"../other", "theirs.txt", "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        swap_for(c.target);
        // Finding the target's file and not mine.txt shows that the link is followed and no older
        // listing is used.
        EXPECT_EQ(listing(files, "*.*"), std::vector<std::string>{c.file});
        EXPECT_EQ(read_all(files, c.file.c_str()), c.content);
        EXPECT_EQ(store(files, "stored.txt"), 0);
        // Removes what was just stored, as inner/ and other/ are each the target of two rows and
        // their listings must hold a single file.
        EXPECT_EQ(files.remove("stored.txt"), 0);
        EXPECT_EQ(files.change_dir("\\sub"), 0);
        tree.remove("root/sub");
        ASSERT_EQ(std::rename(tree.path("root/sub.moved").c_str(), tree.path("root/sub").c_str()), 0);
    }
}

std::string way_name(const ::testing::TestParamInfo<Beneath>& way) {
    // The text becomes the end of the test's name, where GoogleTest accepts letters, digits and
    // underscores and wants each name once.
    return way.param == Beneath::kernel ? "kernel" : "walk";
}

// Without these lines the TEST_P bodies would not run. Each value makes a full run of them, so the
// kernel's way and the walk must meet the same expectations, down to the errno values.
INSTANTIATE_TEST_SUITE_P(Ways, BeneathWays, ::testing::Values(Beneath::kernel, Beneath::walk), way_name);
INSTANTIATE_TEST_SUITE_P(Ways, SwappedDirectory, ::testing::Values(Beneath::kernel, Beneath::walk), way_name);

}  // namespace
}  // namespace tov::host
