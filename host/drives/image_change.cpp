#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/base/eintr.h"
#include "host/drives/descriptor.h"
#include "host/drives/image_drive.h"
#include "host/pure/cp866_string.h"

namespace tov::host {

// Changes to a .trd in place. The sectors that a change writes outside the
// catalogue track lie in the old image's free space (a new file's data), so
// writing them first changes no file of the old image; they are synced, and
// then the catalogue track's changed sectors, all within its first 4 KiB,
// go in one write, which a kill cannot tear. Against a power cut that tears
// that write, an intent record beside the image holds the catalogue sectors
// as they were and as they become, synced with its directory entry before
// the write; it goes once the write is synced. The next change (or the next
// start) that finds one puts back what a torn write left (see settle_intent).

namespace {

// The intent record: a header, then the catalogue sectors as they were and as they become.
constexpr std::uint32_t INTENT_MAGIC = 0x49564F54;  // "TOVI"
constexpr std::size_t INTENT_HEADER = 24;           // magic, offset, length, 0, sum (64 bits)
constexpr std::size_t CATALOGUE_TRACK = TRDOS_TRACK_SECTORS * TRDOS_SECTOR_SIZE;

std::uint64_t sum_of(const std::uint8_t* bytes, std::size_t count, std::uint64_t sum = 14695981039346656037ULL) {
    for (std::size_t i = 0; i < count; ++i) sum = (sum ^ bytes[i]) * 1099511628211ULL;
    return sum;
}

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// Whether sector `s` of `a` and of `b` differ (a sector that one of them lacks does).
bool sector_differs(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t s) {
    const std::size_t at = s * TRDOS_SECTOR_SIZE;
    for (std::size_t i = at; i < at + TRDOS_SECTOR_SIZE; ++i) {
        std::uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y || (i < b.size()) != (i < a.size())) return true;
    }
    return false;
}

}  // namespace

// What a change writes: the sectors outside the catalogue track (in the old
// free space), and the changed span of the catalogue track.
struct ImageDrive::Change {
    std::size_t data_from = 0, data_to = 0;          // bytes, [from, to)
    std::size_t catalogue_from = 0, catalogue_to = 0;  // bytes, [from, to)
    std::size_t old_size = 0;
};

bool ImageDrive::plan_change(const std::vector<std::uint8_t>& image, Change& change) const {
    change = Change{};
    change.old_size = bytes_.size();
    const std::size_t sectors = (std::max(bytes_.size(), image.size()) + TRDOS_SECTOR_SIZE - 1) / TRDOS_SECTOR_SIZE;
    bool catalogue = false, data = false;
    for (std::size_t s = 0; s < sectors; ++s) {
        if (!sector_differs(bytes_, image, s)) continue;
        const std::size_t from = s * TRDOS_SECTOR_SIZE, to = std::min(from + TRDOS_SECTOR_SIZE, image.size());
        if (from < CATALOGUE_TRACK) {
            if (!catalogue) change.catalogue_from = from;
            change.catalogue_to = to;
            catalogue = true;
            continue;
        }
        // Only sectors that no file of the old image uses may be written before its catalogue.
        if (s < disk_.first_free && from < bytes_.size()) return false;
        if (!data) change.data_from = from;
        change.data_to = to;
        data = true;
    }
    return image.size() >= bytes_.size();
}

bool ImageDrive::lock_image(int fd) {
    // A change takes milliseconds; a lock held much longer belongs to a tov that is stuck.
    constexpr int TRIES = 50;
    constexpr timespec PAUSE{0, 10'000'000};
    for (int tries = 0;; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || tries == TRIES) return false;
        ::nanosleep(&PAUSE, nullptr);
    }
}

// Whether the image's name still denotes the file open as `fd`, as it was when `identity` was taken.
bool ImageDrive::still_ours(int fd, const FileIdentity& identity) const {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && identity_of(now) == identity && names_file(directory_fd_, name_, fd);
}

std::string ImageDrive::intent_name() const { return std::string(TEMP_PREFIX) + name_ + ".intent"; }

int ImageDrive::write_intent(const std::vector<std::uint8_t>& image, const Change& change) {
    const std::size_t length = change.catalogue_to - change.catalogue_from;
    std::vector<std::uint8_t> record(INTENT_HEADER + 2 * length, 0);
    put32(record.data(), INTENT_MAGIC);
    put32(record.data() + 4, static_cast<std::uint32_t>(change.catalogue_from));
    put32(record.data() + 8, static_cast<std::uint32_t>(length));
    std::memcpy(record.data() + INTENT_HEADER, bytes_.data() + change.catalogue_from, length);
    std::memcpy(record.data() + INTENT_HEADER + length, image.data() + change.catalogue_from, length);
    const std::uint64_t sum = sum_of(record.data() + INTENT_HEADER, 2 * length, sum_of(record.data(), 12));
    for (int i = 0; i < 8; ++i) record[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
    const std::string name = intent_name(), path = directory() + "/" + name;
    Descriptor fd(::openat(directory_fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno != 0 ? errno : EIO;
    int error = steps_.write_at(fd.get(), record.data(), record.size(), 0, path);
    if (error == 0) error = steps_.sync(fd.get(), Flush::all, path);
    if (error == 0) error = steps_.sync_directory(directory_fd_, Flush::all, directory());
    return error;
}

void ImageDrive::drop_intent() {
    steps_.remove_temp(directory_fd_, intent_name().c_str(), directory() + "/" + intent_name());
}

// Writes image[from, to) in place and syncs it: 0 or an errno value.
int ImageDrive::write_span(int fd, const std::vector<std::uint8_t>& image, std::size_t from, std::size_t to) {
    if (from >= to) return 0;
    int error = steps_.write_at(fd, image.data() + from, to - from, from, path_);
    if (error == 0) error = steps_.sync(fd, Flush::data, path_);
    return error;
}

const char* ImageDrive::settle_intent(int fd) {
    Descriptor intent(::openat(directory_fd_, intent_name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (intent.get() < 0) return nullptr;
    std::vector<std::uint8_t> record(INTENT_HEADER + 2 * CATALOGUE_TRACK + 1);
    ssize_t n = retry_interrupted([&] { return ::read(intent.get(), record.data(), record.size()); });
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t offset = size >= INTENT_HEADER ? get32(record.data() + 4) : 0;
    const std::size_t length = size >= INTENT_HEADER ? get32(record.data() + 8) : 0;
    std::uint64_t sum = 0;
    for (int i = 7; i >= 0; --i) sum = sum << 8 | record[16 + static_cast<std::size_t>(i)];
    const char* what = "removed the unfinished record of a change of an earlier run";
    if (size >= INTENT_HEADER && get32(record.data()) == INTENT_MAGIC && offset + length <= CATALOGUE_TRACK &&
        size == INTENT_HEADER + 2 * length &&
        sum == sum_of(record.data() + INTENT_HEADER, 2 * length, sum_of(record.data(), 12))) {
        // The record is whole, so the write may have begun: what it left is
        // kept when whole and put back as it was when torn, sector by sector.
        const std::uint8_t* before = record.data() + INTENT_HEADER;
        const std::uint8_t* after = before + length;
        std::vector<std::uint8_t> now(length);
        bool mixed = pread_all(fd, now.data(), length, offset);
        bool whole = mixed && std::memcmp(now.data(), after, length) == 0;
        for (std::size_t at = 0; mixed && at < length; at += TRDOS_SECTOR_SIZE) {
            const std::size_t part = std::min(TRDOS_SECTOR_SIZE, length - at);
            mixed = std::memcmp(now.data() + at, before + at, part) == 0 || std::memcmp(now.data() + at, after + at, part) == 0;
        }
        if (whole || std::memcmp(now.data(), before, length) == 0) {
            what = nullptr;  // the change was made whole, or not begun: nothing to say
        } else if (mixed && pwrite_all(fd, before, length, offset) && ::fdatasync(fd) == 0) {
            what = "put back the catalogue that a change of an earlier run left torn";
        } else {
            what = "left the catalogue as another program wrote it since a change of an earlier run";
        }
    }
    ::unlinkat(directory_fd_, intent_name().c_str(), 0);
    return what;
}

// Takes back what a failed change wrote, as far as the image is still what the change made it.
void ImageDrive::undo(int fd, const Change& change, const FileIdentity& ours, bool catalogue_written) {
    if (!catalogue_written) drop_intent();
    // The file held open is put back only while nobody else wrote it (a
    // rename changes its status time, not its content), whatever its name now denotes.
    struct stat now {};
    if (::fstat(fd, &now) != 0) return;
    FileIdentity seen = identity_of(now);
    seen.changed_s = ours.changed_s, seen.changed_ns = ours.changed_ns;
    if (!(seen == ours)) return;
    if (catalogue_written) {
        const std::size_t from = change.catalogue_from, to = change.catalogue_to;
        if (!pwrite_all(fd, bytes_.data() + from, to - from, from) || ::fdatasync(fd) != 0) return;  // the record stays
        drop_intent();
    }
    if (change.data_to > change.data_from) {
        const std::size_t to = std::min(change.data_to, change.old_size);
        if (to > change.data_from) pwrite_all(fd, bytes_.data() + change.data_from, to - change.data_from, change.data_from);
        if (change.data_to > change.old_size && ::ftruncate(fd, static_cast<off_t>(change.old_size)) != 0) return;
        ::fdatasync(fd);
    }
}

int ImageDrive::change_in_place(const std::vector<std::uint8_t>& image, std::string& why) {
    Descriptor fd(::openat(directory_fd_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        why = error == ELOOP ? "a symbolic link stands in its place, and tov follows none" : std::strerror(error);
        return error;
    }
    // Another tov that changes the image waits for this change, and this one for its.
    if (!lock_image(fd.get())) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        why = error == EBUSY ? "another tov holds it for a change of its own" : std::strerror(error);
        return error;
    }
    if (const char* note = settle_intent(fd.get()); note != nullptr) say(note);
    if (!still_ours(fd.get(), identity_)) return EAGAIN;
    Change change;
    if (!plan_change(image, change)) return why = "the change would touch a used sector", EIO;
    FileIdentity ours = identity_;
    auto stamp = [&] {
        struct stat now {};
        if (::fstat(fd.get(), &now) == 0) ours = identity_of(now);
    };
    int error = write_span(fd.get(), image, change.data_from, change.data_to);
    stamp();
    if (error == 0) error = still_ours(fd.get(), ours) ? write_intent(image, change) : EAGAIN;
    // The last moment at which another program's change is seen before the catalogue is written.
    if (error == 0 && !still_ours(fd.get(), ours)) error = EAGAIN;
    bool catalogue_written = false;
    if (error == 0) {
        // A write that fails may have written a part: it is taken back as a whole one.
        catalogue_written = true;
        error = steps_.write_at(fd.get(), image.data() + change.catalogue_from,
                                change.catalogue_to - change.catalogue_from, change.catalogue_from, path_);
        stamp();
        if (error == 0) error = steps_.sync(fd.get(), Flush::data, path_);
    }
    if (error != 0) {
        undo(fd.get(), change, ours, catalogue_written);
        if (error != EAGAIN) why = std::string("its change cannot be written: ") + std::strerror(error);
        return error;
    }
    drop_intent();
    identity_ = ours;
    return 0;
}

}  // namespace tov::host
