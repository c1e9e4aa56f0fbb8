/*
 * Counts file calls, lets the armed fault or the disk's room decide which of them fail, and
 * records each with its outcome. Over checked steps a second path runs inside the first: the steps
 * that the inner service makes during a call come back through before(), are counted after that
 * call and are recorded ahead of it. The flags refusing_writes_ and failing_rename_ carry a
 * decision from write() and close() into before(), and hold only while the inner call runs.
 */
#include "sim/doubles/faulty_files.h"

#include <algorithm>
#include <cerrno>

namespace tov::sim {

const char* file_call_name(FileCall call) {
    // Indexed by the enum's value, so the names must keep FileCall's order; a new kind needs its
    // name here and a larger FILE_CALL_KINDS, which also sizes kind_calls_.
    static constexpr std::array<const char*, FILE_CALL_KINDS> NAMES = {
        "open_read", "create_new", "length",     "read",        "write",        "close",      "remove",
        "exists",    "find_first", "find_next",  "current_dir", "select_drive", "change_dir",
        "sync",      "rename",     "link",       "sync_directory", "remove_temp",
    };
    auto index = static_cast<std::size_t>(call);
    return index < NAMES.size() ? NAMES[index] : "?";
}

FaultyFiles::FaultyFiles(host::Files& inner) : inner_(inner) {}

// Takes the place of any check the steps had. The steps must outlive this object, since the
// destructor calls them again.
FaultyFiles::FaultyFiles(host::LinuxFiles& inner, CheckedSteps& steps) : inner_(inner), watched_(&steps) {
    steps.set_check(this);
}

FaultyFiles::~FaultyFiles() {
    // Without this the steps would go on calling a destroyed check.
    if (watched_ != nullptr) watched_->set_check(nullptr);
}

int FaultyFiles::before(host::FileStep step, const std::string& path) {
    // Not counted or recorded here, because write() has already counted the call that led to this
    // step.
    if (step == host::FileStep::write) return refusing_writes_ ? ENOSPC : 0;
    // Fails one renaming on behalf of close(), whose own record stands for it, so this step is
    // neither counted nor recorded.
    if (step == host::FileStep::rename && failing_rename_) {
        failing_rename_ = false;
        return EIO;
    }
    FileCall kind = FileCall::sync;
    switch (step) {
        case host::FileStep::sync: kind = FileCall::sync; break;
        case host::FileStep::rename: kind = FileCall::rename; break;
        case host::FileStep::link: kind = FileCall::link; break;
        case host::FileStep::sync_directory: kind = FileCall::sync_directory; break;
        case host::FileStep::remove_temp: kind = FileCall::remove_temp; break;
        case host::FileStep::write: break;
    }
    bool fail = counts_as_fault(kind);
    // The check runs before the step, so a result of 0 means only that the step was let pass, not
    // that it succeeded.
    note(kind, path.c_str(), -1, 0, fail ? -1 : 0, fail);
    return fail ? EIO : 0;
}

void FaultyFiles::refuse_inner_write(int handle, const std::uint8_t* buffer, std::uint32_t count) {
    // Unless the steps are watched, nothing could stop the inner write, and the bytes meant to be
    // refused would reach the file.
    if (watched_ == nullptr || count == 0) return;
    refusing_writes_ = true;
    inner_.write(handle, buffer, count);
    refusing_writes_ = false;
}

// The number is compared with counts that run from construction, not from this call. After 10
// calls, fail_call(3) strikes nothing, while a persistent one strikes from the 11th; calls() + 1
// names the next call.
void FaultyFiles::fail_call(std::uint64_t nth, bool persistent) {
    armed_ = true;
    any_kind_ = true;
    fault_at_ = NthCall{nth, persistent};
    disk_full_ = false;
}

void FaultyFiles::fail_call(FileCall kind, std::uint64_t nth, bool persistent) {
    // Must come first, as it sets any_kind_ back to true.
    fail_call(nth, persistent);
    any_kind_ = false;
    fault_kind_ = kind;
}

void FaultyFiles::clear_fault() {
    armed_ = false;
    disk_full_ = false;
}

// Stays in force after clear_fault(), which lifts only the armed fault.
void FaultyFiles::set_disk_room(std::uint64_t bytes) {
    limited_room_ = true;
    room_ = bytes;
}

// Both counts advance even with no fault armed. With the 2nd read chosen, the calls open_read,
// read, length, read fail at the last, where kind_count is 2 although total_calls_ is 4.
bool FaultyFiles::counts_as_fault(FileCall kind) {
    injected_error_ = 0;
    ++total_calls_;
    std::uint64_t kind_count = ++kind_calls_[static_cast<std::size_t>(kind)];
    if (!armed_) return false;
    if (!any_kind_ && kind != fault_kind_) return false;
    std::uint64_t n = any_kind_ ? total_calls_ : kind_count;
    bool fails = fault_at_.strikes(n);
    if (fails) {
        ++faults_;
        injected_error_ = kind == FileCall::write ? ENOSPC : EIO;
    }
    return fails;
}

void FaultyFiles::note(FileCall call, const char* name, int handle, std::uint32_t count, std::int64_t result,
                       bool failed, const char* found) {
    record_.push_back(FileCallRecord{call, name != nullptr ? name : "", found != nullptr ? found : "", handle, count,
                                     result, failed});
}

int FaultyFiles::open_read(const char* name) {
    bool fail = counts_as_fault(FileCall::open_read);
    int result = fail ? -1 : inner_.open_read(name);
    note(FileCall::open_read, name, result, 0, result, fail);
    return result;
}

int FaultyFiles::create_new(const char* name) {
    bool fail = counts_as_fault(FileCall::create_new);
    int result = fail ? -1 : inner_.create_new(name);
    note(FileCall::create_new, name, result, 0, result, fail);
    return result;
}

std::int32_t FaultyFiles::length(int handle) {
    bool fail = counts_as_fault(FileCall::length);
    std::int32_t result = fail ? -1 : inner_.length(handle);
    note(FileCall::length, nullptr, handle, 0, result, fail);
    return result;
}

std::int32_t FaultyFiles::read(int handle, std::uint8_t* buffer, std::uint32_t count) {
    bool fail = counts_as_fault(FileCall::read);
    std::int32_t result = fail ? -1 : inner_.read(handle, buffer, count);
    note(FileCall::read, nullptr, handle, count, result, fail);
    return result;
}

std::int32_t FaultyFiles::write(int handle, const std::uint8_t* buffer, std::uint32_t count) {
    bool fail = counts_as_fault(FileCall::write);
    std::int32_t result;
    // With room for 100 bytes, a write of 512 passes 100 on, has the other 412 refused and returns
    // 100; the room is then 0 and the next write returns -1. A write of exactly 100 fits and does
    // not fail. The cast below loses nothing, since room_ is less than the 32-bit count.
    if (!fail && limited_room_ && count > room_) {
        fail = true;
        ++faults_;
        injected_error_ = ENOSPC;
        auto fits = static_cast<std::uint32_t>(room_);
        std::int32_t written = fits > 0 ? inner_.write(handle, buffer, fits) : -1;
        refuse_inner_write(handle, buffer + fits, count - fits);
        result = written > 0 ? written : -1;
    } else if (!fail) {
        result = inner_.write(handle, buffer, count);
    } else if (!disk_full_ && count >= 2) {
        // The disk takes half of this write and nothing after it.
        disk_full_ = true;
        // Of 5 bytes, 2 are passed on and 3 refused.
        std::int32_t half = inner_.write(handle, buffer, count / 2);
        refuse_inner_write(handle, buffer + count / 2, count - count / 2);
        result = half > 0 ? half : -1;
    } else {
        disk_full_ = true;
        refuse_inner_write(handle, buffer, count);
        result = -1;
    }
    // The minimum keeps the unsigned room from wrapping below zero.
    if (limited_room_ && result > 0) room_ -= std::min<std::uint64_t>(room_, static_cast<std::uint64_t>(result));
    note(FileCall::write, nullptr, handle, count, result, fail);
    return result;
}

int FaultyFiles::close(int handle) {
    bool fail = counts_as_fault(FileCall::close);
    failing_rename_ = fail;
    int inner_result = inner_.close(handle);
    // Cleared even if no renaming took place, as otherwise the flag would strike a later file's.
    failing_rename_ = false;
    int result = fail ? -1 : inner_result;
    note(FileCall::close, nullptr, handle, 0, result, fail);
    return result;
}

int FaultyFiles::remove(const char* name) {
    bool fail = counts_as_fault(FileCall::remove);
    int result = fail ? -1 : inner_.remove(name);
    note(FileCall::remove, name, -1, 0, result, fail);
    return result;
}

bool FaultyFiles::exists(const char* name) {
    bool fail = counts_as_fault(FileCall::exists);
    bool result = fail ? false : inner_.exists(name);
    note(FileCall::exists, name, -1, 0, result ? 1 : 0, fail);
    return result;
}

int FaultyFiles::find_first(const char* mask, host::FoundFile& found) {
    bool fail = counts_as_fault(FileCall::find_first);
    int result = fail ? 1 : inner_.find_first(mask, found);
    // The found name is read only after a match, as it may not have been filled in otherwise.
    note(FileCall::find_first, mask, -1, 0, result, fail, result == 0 ? found.name : nullptr);
    return result;
}

int FaultyFiles::find_next(host::FoundFile& found) {
    bool fail = counts_as_fault(FileCall::find_next);
    int result = fail ? 1 : inner_.find_next(found);
    note(FileCall::find_next, nullptr, -1, 0, result, fail, result == 0 ? found.name : nullptr);
    return result;
}

void FaultyFiles::current_dir(char* out, std::size_t capacity) {
    bool fail = counts_as_fault(FileCall::current_dir);
    if (!fail) {
        inner_.current_dir(out, capacity);
    } else if (capacity > 0) {
        out[0] = 0;
    }
    // With no capacity nothing was written to the buffer, so it must not be read as a string.
    note(FileCall::current_dir, capacity > 0 ? out : nullptr, -1, 0, 0, fail);
}

void FaultyFiles::select_drive(int number) {
    bool fail = counts_as_fault(FileCall::select_drive);
    if (!fail) inner_.select_drive(number);
    note(FileCall::select_drive, nullptr, -1, static_cast<std::uint32_t>(number), 0, fail);
}

int FaultyFiles::change_dir(const char* path) {
    bool fail = counts_as_fault(FileCall::change_dir);
    int result = fail ? -1 : inner_.change_dir(path);
    note(FileCall::change_dir, path, -1, 0, result, fail);
    return result;
}

}  // namespace tov::sim
