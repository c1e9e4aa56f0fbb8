// tov-drive-bench: what a received file costs the drives.
//
// A. A directory drive: a file stored the way tov stores a received one
//    (exists, create_new, write, close, through the file services) into a
//    directory that already holds 20 or 20,000 files, with its data and
//    directory entry synced as tov does and without the syncs (the cost of
//    finding the name's twins alone). The median and the 90th percentile of
//    the time per file over the run.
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

// Stores `data` under `name` as tov stores a received file: 0 when stored.
int store(host::LinuxFiles& files, const char* name, const std::vector<std::uint8_t>& data) {
    if (files.exists(name)) return -1;
    int handle = files.create_new(name);
    if (handle < 0) return -1;
    files.write(handle, data.data(), static_cast<std::uint32_t>(data.size()));
    return files.close(handle);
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
    const std::vector<std::uint8_t> data(1024, 0x5A);
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < files_stored; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "F%07d.$C", i);
        const auto start = Clock::now();
        failed += store(files, name, data) != 0 ? 1 : 0;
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
    std::vector<std::uint8_t> hobeta(17 + 40 * 256, 0);
    auto make = [&](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07d", i);
        std::memcpy(hobeta.data(), name, 8);
        hobeta[8] = 'C', hobeta[11] = 0x00, hobeta[12] = 0x28, hobeta[14] = 40;
        unsigned sum = 0;
        for (int k = 0; k < 15; ++k) sum += hobeta[static_cast<std::size_t>(k)];
        const unsigned check = (sum * 257 + 105) & 0xFFFF;
        hobeta[15] = static_cast<std::uint8_t>(check & 0xFF), hobeta[16] = static_cast<std::uint8_t>(check >> 8);
        for (std::size_t k = 17; k < hobeta.size(); ++k) hobeta[k] = static_cast<std::uint8_t>(k * 7 + static_cast<std::size_t>(i));
    };
    char listed[13];
    make(0);
    files.store_whole(hobeta.data(), static_cast<std::uint32_t>(hobeta.size()), listed);
    std::vector<double> ms;
    IoCount before = io_count();
    for (int i = 1; i <= files_stored; ++i) {
        make(i);
        const auto start = Clock::now();
        if (files.store_whole(hobeta.data(), static_cast<std::uint32_t>(hobeta.size()), listed) != 0) break;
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
