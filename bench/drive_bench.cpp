// tov-drive-bench: what a received file costs the drives.
//
// A. A directory drive: a received file of 1 KiB stored as tov stores one
//    (store_received, HOBETA on) into a directory that already holds 20 or
//    20,000 files, with its data and directory entry synced as tov does and
//    without the syncs (the cost of finding the name's twins alone). The
//    median and the 90th percentile of the time per file over the run.
// B. A .trd: one file of 10 KiB stored into a full-size image, the bytes
//    written and read for it (from /proc/self/io), and the time per file.
//
// Usage: tov-drive-bench [--quick]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/drives/files.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

using Clock = std::chrono::steady_clock;

struct IoCount {
    unsigned long long read = 0, written = 0;
};
IoCount io_count() {
    IoCount io;
    std::ifstream in("/proc/self/io");
    std::string key;
    unsigned long long value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.read = value;
        if (key == "wchar:") io.written = value;
    }
    return io;
}

// A received file's Hobeta image: the name F0000000 + i, type C, `sectors` sectors.
std::vector<std::uint8_t> hobeta_of(int i, std::uint8_t sectors) {
    std::vector<std::uint8_t> image(17 + sectors * 256u, 0);
    char name[16];
    std::snprintf(name, sizeof name, "F%07d", i);
    std::memcpy(image.data(), name, 8);
    image[8] = 'C';
    image[12] = sectors;  // the length: sectors * 256
    image[14] = sectors;
    unsigned sum = 0;
    for (int k = 0; k < 15; ++k) sum += image[static_cast<std::size_t>(k)];
    const unsigned check = (sum * 257 + 105) & 0xFFFF;
    image[15] = static_cast<std::uint8_t>(check & 0xFF), image[16] = static_cast<std::uint8_t>(check >> 8);
    for (std::size_t k = 17; k < image.size(); ++k) image[k] = static_cast<std::uint8_t>(k * 7 + static_cast<std::size_t>(i));
    return image;
}

struct Quiet : host::StoreLog {
    void kept_as(const char*, std::uint32_t) override {}
};

// Stores a received file as tov does, HOBETA on: true when stored.
bool store(host::LinuxFiles& files, const std::vector<std::uint8_t>& image) {
    Quiet log;
    return files.store_received(host::ReceivedFile{image.data(), static_cast<std::uint32_t>(image.size()), true}, log);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void directory_drive(std::size_t entries, bool sync, int files_stored) {
    test::TempTree tree("tov-drive-bench");
    for (std::size_t i = 0; i < entries; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "/Some file %06zu.txt", i);
        int fd = ::open((tree.root() + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    host::LinuxFiles files;
    files.map_drive('C', tree.root());
    files.start_in(tree.root());
    files.set_sync_on_close(sync);
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < files_stored; ++i) {
        const std::vector<std::uint8_t> image = hobeta_of(i, 4);
        const auto start = Clock::now();
        failed += store(files, image) ? 0 : 1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("  %6zu entries, %-9s %4d files: median %7.3f ms, p90 %7.3f ms a file%s\n", entries,
                sync ? "synced," : "unsynced,", files_stored, percentile(ms, 0.5), percentile(ms, 0.9),
                failed != 0 ? " (some failed)" : "");
}

void trd_store(int files_stored) {
    test::TempTree tree("tov-drive-bench");
    host::LinuxFiles files;
    files.map_image('D', tree.root() + "/disk.trd");
    files.select_drive(3);
    // The first file makes the image; the rest are measured.
    store(files, hobeta_of(0, 40));
    std::vector<double> ms;
    IoCount before = io_count();
    for (int i = 1; i <= files_stored; ++i) {
        const std::vector<std::uint8_t> image = hobeta_of(i, 40);
        const auto start = Clock::now();
        if (!store(files, image)) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    IoCount after = io_count();
    if (ms.empty()) {
        std::printf("  no file was stored\n");
        return;
    }
    const double n = static_cast<double>(ms.size());
    std::printf("  %zu files of 10 KiB into a .trd: %.0f bytes written and %.0f read a file, median %.3f ms a file\n",
                ms.size(), static_cast<double>(after.written - before.written) / n,
                static_cast<double>(after.read - before.read) / n, percentile(ms, 0.5));
}

}  // namespace
}  // namespace tov

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int stored = quick ? 50 : 200;
    std::printf("A. A received file stored into a directory drive\n");
    for (bool sync : {false, true}) {
        for (std::size_t entries : {std::size_t{20}, std::size_t{20000}}) tov::directory_drive(entries, sync, stored);
    }
    std::printf("B. A received file stored into a .trd\n");
    tov::trd_store(quick ? 20 : 60);
    return 0;
}
