// File services that fail on purpose: a wrapper around another host::Files
// that counts every call, records what was touched, and makes a chosen call
// fail the way a full disk, a refused create or an unreadable directory does.
//
// A fault names the nth call (counted from 1) either among all calls or among
// the calls of one kind, and fails that call once or that call and every
// later one counted the same way. The failures:
//   open_read, create_new, length, read  -1, the inner service not asked
//   write          the first failing write passes half of its bytes on and
//                  returns that short count (-1 for fewer than 2 bytes); later
//                  failing writes pass nothing on and return -1, as a disk
//                  that filled up does
//   close          the inner file is closed all the same (a file being
//                  written is then not stored, see below), and -1 returned
//   remove         -1, the file stays (a file being written stays unnamed)
//   exists         false: a test that cannot read the directory takes the
//                  name for free, so only exclusive creation guards the file
//   find_first, find_next  1 (no match)
//   current_dir    the empty string
//   select_drive   nothing changes
//   change_dir     -1, nothing changes
// Apart from that, set_disk_room() gives the disk a size: writes beyond it are cut short.
//
// Over Linux file services made with checked steps (checked_steps.h), the
// wrapper is those steps' check: it also sees, and counts as calls, the
// steps by which a written file is stored (sync, rename, link,
// sync_directory, remove_temp; see host/drives/file_steps.h), and can make
// each fail with EIO. Its faults then strike there as a real disk's would: a
// failing write makes the inner service's own write fail beyond the bytes it
// passes on, so that the inner service knows the file is not whole, and a
// failing close of a written file fails its renaming, so nothing is stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/drives/files.h"
#include "sim/doubles/checked_steps.h"
#include "sim/doubles/nth_call.h"

namespace tov::sim {

enum class FileCall : std::uint8_t {
    open_read,
    create_new,
    length,
    read,
    write,
    close,
    remove,
    exists,
    find_first,
    find_next,
    current_dir,
    select_drive,
    change_dir,
    // Steps inside the Linux file services.
    sync,
    rename,
    link,
    sync_directory,
    remove_temp,
};
inline constexpr std::size_t FILE_CALL_KINDS = 18;

// The call's name as in host::Files ("open_read", ...).
const char* file_call_name(FileCall call);

// One call as the caller saw it.
struct FileCallRecord {
    FileCall call;
    std::string name;     // the name, mask or path given; what current_dir gave; else empty
    std::string found;    // the name that find_first or find_next found; else empty
    int handle;           // the handle given, or returned by open_read/create_new; -1 when none
    std::uint32_t count;  // bytes asked for by read/write; the drive number of select_drive
    std::int64_t result;  // what the call returned
    bool failed;          // this call was made to fail

    bool operator==(const FileCallRecord&) const = default;
};

class FaultyFiles : public host::Files, private StepCheck {
public:
    explicit FaultyFiles(host::Files& inner);
    // Watches the steps of `inner` too, which was made with `steps`: it is
    // their check until it is destroyed.
    FaultyFiles(host::LinuxFiles& inner, CheckedSteps& steps);
    ~FaultyFiles() override;
    FaultyFiles(const FaultyFiles&) = delete;
    FaultyFiles& operator=(const FaultyFiles&) = delete;

    // Makes the nth call of any kind fail; with `persistent` every later call as well.
    void fail_call(std::uint64_t nth, bool persistent = false);
    // Makes the nth call of `kind` fail; with `persistent` every later call of that kind as well.
    void fail_call(FileCall kind, std::uint64_t nth, bool persistent = false);
    // No further faults; the counts and the record stay.
    void clear_fault();
    // A disk with room for `bytes` more bytes: writes pass on what still fits
    // and return that short count, or -1 once nothing fits; such a write
    // counts as failed. Independent of fail_call.
    void set_disk_room(std::uint64_t bytes);

    std::uint64_t calls() const { return total_calls_; }
    std::uint64_t calls(FileCall kind) const { return kind_calls_[static_cast<std::size_t>(kind)]; }
    // The number of calls that were made to fail.
    std::uint64_t faults() const { return faults_; }
    // Every call so far, in order.
    const std::vector<FileCallRecord>& record() const { return record_; }

    int open_read(const char* name) override;
    int create_new(const char* name) override;
    std::int32_t length(int handle) override;
    std::int32_t read(int handle, std::uint8_t* buffer, std::uint32_t count) override;
    std::int32_t write(int handle, const std::uint8_t* buffer, std::uint32_t count) override;
    int close(int handle) override;
    int remove(const char* name) override;
    bool exists(const char* name) override;
    int find_first(const char* mask, host::FoundFile& found) override;
    int find_next(host::FoundFile& found) override;
    void current_dir(char* out, std::size_t capacity) override;
    void select_drive(int number) override;
    int change_dir(const char* path) override;
    // Passed on as it is, with its calls made through `through`: the faults
    // here reach a store by name, not the store of a whole image.
    bool store_received_through(host::Files& through, const host::ReceivedFile& file, host::StoreLog& log) override {
        return inner_.store_received_through(through, file, log);
    }
    // The reason of a failure made here (ENOSPC for a write past the disk's
    // room or a failed write, EIO for any other call), else the inner service's.
    int last_error() const override { return injected_error_ != 0 ? injected_error_ : inner_.last_error(); }
    // Passed on as it is: no file call.
    void report_failure(const char* action, const char* name, int error) override {
        inner_.report_failure(action, name, error);
    }

private:
    int injected_error_ = 0;  // why the call under way was made to fail
    int before(host::FileStep step, const std::string& path) override;
    // Passes `count` bytes to the inner service with its own writes made to fail.
    void refuse_inner_write(int handle, const std::uint8_t* buffer, std::uint32_t count);

    // Counts a call of `kind` and tells whether it is to fail.
    bool counts_as_fault(FileCall kind);
    void note(FileCall call, const char* name, int handle, std::uint32_t count, std::int64_t result, bool failed,
              const char* found = nullptr);

    host::Files& inner_;
    CheckedSteps* watched_ = nullptr;  // the inner service's steps, when they are watched
    bool refusing_writes_ = false;  // the inner service's writes fail now
    bool failing_rename_ = false;   // the inner service's next renaming fails
    std::uint64_t total_calls_ = 0;
    std::array<std::uint64_t, FILE_CALL_KINDS> kind_calls_{};
    std::uint64_t faults_ = 0;
    std::vector<FileCallRecord> record_;

    bool armed_ = false;
    bool any_kind_ = true;
    FileCall fault_kind_ = FileCall::open_read;
    NthCall fault_at_;
    bool disk_full_ = false;  // a failing write has passed its half on
    bool limited_room_ = false;
    std::uint64_t room_ = 0;
};

}  // namespace tov::sim
