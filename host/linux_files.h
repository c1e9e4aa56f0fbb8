// DOS-style files and directories on a Linux file system.
#pragma once

#include <string>

#include "host/host.h"

namespace tov::host {

class LinuxFiles : public Files {
public:
    // Starts with one drive, C:, whose root is "/".
    LinuxFiles();
    ~LinuxFiles() override;

    // Maps drive letter `letter` (A..Z, either case) to the directory `dir`,
    // replacing an earlier mapping of that letter. False when `dir` is no directory.
    bool map_drive(char letter, const std::string& dir);
    // Chooses the current drive and directory for a start in `dir`: the drive
    // whose root holds it (the deepest such root) with `dir` as its current
    // directory; the root of C: when no drive holds it.
    void start_in(const std::string& dir);
    // The Linux path of the current directory of the current drive.
    std::string linux_current_dir() const;

    int open_read(const char* name) override;
    int create_new(const char* name) override;
    std::int32_t length(int handle) override;
    std::int32_t read(int handle, std::uint8_t* buffer, std::uint32_t count) override;
    std::int32_t write(int handle, const std::uint8_t* buffer, std::uint32_t count) override;
    int close(int handle) override;
    int remove(const char* name) override;
    bool exists(const char* name) override;
    int find_first(const char* mask, FoundFile& found) override;
    int find_next(FoundFile& found) override;
    void current_dir(char* out, std::size_t capacity) override;
    void select_drive(int number) override;
    int change_dir(const char* path) override;

private:
    struct State;
    State* state_;
};

}  // namespace tov::host
