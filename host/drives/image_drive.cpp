#include "host/drives/image_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/pure/cp866_string.h"
#include "host/drives/descriptor.h"
#include "host/pure/dos_names.h"
#include "host/pure/path_names.h"
#include "host/base/eintr.h"
#include "host/drives/staged_files.h"

namespace tov::host {
namespace {

// The largest image read: an .scl of 255 files of 255 sectors.
constexpr std::size_t IMAGE_SIZE_LIMIT = 9 + SCL_MAX_FILES * (SCL_ENTRY_SIZE + 255 * TRDOS_SECTOR_SIZE) + 4;
constexpr std::size_t READ_CHUNK = 65536;
// Times a change is made afresh when another program wrote the image meanwhile.
constexpr int CHANGED_RETRY_LIMIT = 3;
constexpr const char* CHANGED_TOO_OFTEN = "another program changed it three times while tov changed it";
// What find gives when the image cannot be read (the reason is noted).
constexpr int UNREADABLE = -2;

// Reads the whole image `name` of the directory `directory_fd`, without
// following a symbolic link, and what it was when read. 0, or the errno
// value of the failure with `why` in words (ENOENT when nothing is there).
int read_whole(int directory_fd, const std::string& name, std::vector<std::uint8_t>& out, struct stat& status,
               std::string& why) {
    int fd = ::openat(directory_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        why = error == ELOOP ? "a symbolic link stands in its place, and tov follows none" : std::strerror(error);
        return error;
    }
    auto refuse = [&](int error, const char* text) {
        ::close(fd);
        why = text;
        return error;
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return refuse(EINVAL, "not a regular file");
    if (static_cast<std::uint64_t>(status.st_size) > IMAGE_SIZE_LIMIT) return refuse(EFBIG, "too large for a disk image");
    out.clear();
    std::uint8_t chunk[READ_CHUNK];
    while (out.size() <= IMAGE_SIZE_LIMIT) {  // each turn reads at least one byte, or ends
        ssize_t n = retry_interrupted([&] { return ::read(fd, chunk, sizeof chunk); });
        if (n < 0) return refuse(errno, std::strerror(errno));
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (out.size() > IMAGE_SIZE_LIMIT) {
        why = "too large for a disk image";
        return EFBIG;
    }
    return 0;
}

}  // namespace

FileIdentity identity_of(const struct ::stat& s) {
    return FileIdentity{static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino),
                        static_cast<std::uint64_t>(s.st_size),  static_cast<std::int64_t>(s.st_mtim.tv_sec),
                        s.st_mtim.tv_nsec, static_cast<std::int64_t>(s.st_ctim.tv_sec), s.st_ctim.tv_nsec};
}

namespace {

// A file of the image open for reading: its Hobeta image as it was when opened.
class ImageRead : public DriveFile {
public:
    explicit ImageRead(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    std::int32_t length() override { return static_cast<std::int32_t>(data_.size()); }
    std::int32_t read(std::uint8_t* buffer, std::uint32_t count) override {
        std::size_t n = std::min<std::size_t>(count, data_.size() - position_);
        std::memcpy(buffer, data_.data() + position_, n);
        position_ += n;
        return static_cast<std::int32_t>(n);
    }
    std::int32_t write(const std::uint8_t*, std::uint32_t) override { return fail(EBADF); }
    int close() override { return 0; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
};

}  // namespace

// A file being written to the image: kept in memory, stored when closed.
class ImageWrite : public DriveFile {
public:
    ImageWrite(ImageDrive& drive, const std::string& name) : drive_(drive), key_(dos_folded(name)) {
        drive_.writing_.push_back(this);
    }
    ~ImageWrite() override { std::erase(drive_.writing_, this); }
    ImageWrite(const ImageWrite&) = delete;
    ImageWrite& operator=(const ImageWrite&) = delete;

    bool is(const std::string& key) const { return !discarded_ && key_ == key; }
    // Drops the file, so that closing it stores nothing.
    void discard() { discarded_ = true; }

    std::int32_t length() override { return static_cast<std::int32_t>(data_.size()); }
    std::int32_t read(std::uint8_t*, std::uint32_t) override { return fail(EBADF); }
    std::int32_t write(const std::uint8_t* buffer, std::uint32_t count) override {
        if (data_.size() + count > IMAGE_SIZE_LIMIT) return fail(EFBIG);
        data_.insert(data_.end(), buffer, buffer + count);
        return static_cast<std::int32_t>(count);
    }
    int close() override {
        std::size_t index = 0;
        if (discarded_ || drive_.store(data_.data(), data_.size(), index) == 0) return 0;
        return fail(drive_.error());
    }

private:
    ImageDrive& drive_;
    std::string key_;
    std::vector<std::uint8_t> data_;
    bool discarded_ = false;
};

ImageDrive::~ImageDrive() {
    if (directory_fd_ >= 0) ::close(directory_fd_);
}

std::string ImageDrive::open(const std::string& path) {
    path_ = path;
    name_ = base_name(path);
    cleaned_ = false;
    current_ = false;
    listed_.clear();
    said_.clear();
    if (!image_format_of(path, format_)) return "not a .trd or .scl image";
    // The directory is the one it is now for the whole run, whatever is renamed later.
    if (directory_fd_ >= 0) ::close(directory_fd_);
    directory_fd_ = ::open(directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd_ < 0) return std::string(errno == ENOENT ? "cannot be created: " : "cannot be read: ") + std::strerror(errno);
    // A new image is labelled with its file name without the extension.
    label_ = to_cp866(name_.substr(0, name_.size() - 4));
    std::string why;
    int error = read_bytes(why);
    if (error == 0 && ::faccessat(directory_fd_, intent_name().c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        // A change that a killed run left unfinished is settled before anything is read.
        Descriptor fd(::openat(directory_fd_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0 && lock_image(fd.get())) {
            if (const char* note = settle_intent(fd.get()); note != nullptr) say(note);
        }
        error = read_bytes(why);
    }
    if (error == ENOENT) {
        // Made when the first file is stored into it; its directory must let it be made.
        if (::faccessat(directory_fd_, ".", W_OK | X_OK, AT_EACCESS) != 0)
            return std::string("cannot be created: ") + std::strerror(errno);
        return "";
    }
    if (error != 0) return "cannot be read: " + why;
    // The first request reads it again and says what is unusual about it.
    return read_image(format_, bytes_.data(), bytes_.size(), disk_);
}

std::string ImageDrive::directory() const { return parent_of(path_); }

int ImageDrive::read_bytes(std::string& why) {
    struct stat status {};
    int error = read_whole(directory_fd_, name_, bytes_, status, why);
    loaded_ = error == 0;
    if (loaded_) identity_ = identity_of(status);
    // No image yet: an empty one, written when the first file is stored.
    if (error == ENOENT) bytes_ = empty_image(format_, label_);
    return error;
}

bool ImageDrive::load() {
    // Read once, and again only when the file changed since (or came or went).
    if (current_ && unchanged()) return true;
    current_ = false;
    disk_ = TrdosDisk{};
    disk_.format = format_;
    std::string why;
    int error = read_bytes(why);
    if (error != 0 && error != ENOENT) return fail(error, name_ + ": " + why), false;
    std::string damage = read_image(format_, bytes_.data(), bytes_.size(), disk_);
    if (!damage.empty()) return fail(EIO, name_ + " is damaged: " + damage), false;
    say_notes();
    current_ = true;
    return true;
}

void ImageDrive::say(const std::string& note) {
    notes_.note((to_cp866(name_) + ": " + note).c_str());
    notes_.end_notes();
}

void ImageDrive::say_notes() {
    // The log says each note, or keeps it until it can.
    for (const std::string& note : disk_.notes) {
        if (said_.insert(note).second) say(note);
    }
}

std::vector<FoundFile> ImageDrive::list(const Folder&, const char* pattern) {
    clear_error();
    std::vector<FoundFile> found;
    listed_.clear();
    if (!load()) return found;
    ListedNames names;
    listed_names(disk_, names);
    for (std::size_t i = 0; i < disk_.count; ++i) {
        const char* name = names[i].data();
        if (name[0] == 0) continue;
        const TrdosFile& file = disk_.files[i];
        listed_[dos_folded(name)] = Listed{i, file.name, file.type, static_cast<std::uint8_t>(file.start & 0xFF)};
        if (!match_mask(pattern, name)) continue;
        FoundFile item{};
        std::memcpy(item.name, name, LISTED_NAME_SIZE);
        item.size = static_cast<std::uint32_t>(HOBETA_HEADER_SIZE + file.sectors * TRDOS_SECTOR_SIZE);
        found.push_back(item);
    }
    return found;
}

int ImageDrive::find(const std::string& name) {
    if (!load()) return UNREADABLE;
    std::string key = dos_folded(name);
    // Whether the file at `at` is the one that the listing gave `l`.
    auto denotes = [&](const Listed& l, std::size_t at) {
        const TrdosFile& file = disk_.files[at];
        return !file.deleted && finds_file(file, l.name.data(), l.type, l.part);
    };
    // A file that the last listing gave to another name is that name's only.
    auto given_to_another = [&](std::size_t at) {
        for (const auto& [other_key, other] : listed_) {
            if (other_key != key && other.index == at && denotes(other, at)) return true;
        }
        return false;
    };
    // A name of the last listing denotes the file it was given to, while that file is there.
    auto listed = listed_.find(key);
    if (listed != listed_.end()) {
        const Listed& l = listed->second;
        // Its own place, else the first file that TR-DOS finds by its name.
        if (l.index < disk_.count && denotes(l, l.index)) return static_cast<int>(l.index);
        for (std::size_t i = 0; i < disk_.count; ++i) {
            if (denotes(l, i) && !given_to_another(i)) return static_cast<int>(i);
        }
        return -1;
    }
    ListedNames names;
    listed_names(disk_, names);
    for (std::size_t i = 0; i < disk_.count; ++i) {
        if (names[i][0] != 0 && dos_folded(names[i].data()) == key && !given_to_another(i)) return static_cast<int>(i);
    }
    return -1;
}

ImageWrite* ImageDrive::pending(const std::string& name) const {
    std::string key = dos_folded(name);
    for (ImageWrite* file : writing_) {
        if (file->is(key)) return file;
    }
    return nullptr;
}

bool ImageDrive::exists(const Folder&, const std::string& name) {
    clear_error();
    // A file being written has its name already, though the image holds it only once it is closed.
    return pending(name) != nullptr || find(name) >= 0;
}

std::unique_ptr<DriveFile> ImageDrive::open_read(const Folder&, const std::string& name) {
    clear_error();
    int index = find(name);
    if (index == UNREADABLE) return nullptr;
    if (index < 0) return fail(ENOENT), nullptr;
    const TrdosFile& file = disk_.files[static_cast<std::size_t>(index)];
    std::vector<std::uint8_t> hobeta(HOBETA_HEADER_SIZE, 0);
    hobeta_header(file, hobeta.data());
    const std::uint8_t* data = bytes_.data() + file.offset;
    if (file.sectors > 0) hobeta.insert(hobeta.end(), data, data + file.sectors * TRDOS_SECTOR_SIZE);
    return std::make_unique<ImageRead>(std::move(hobeta));
}

std::unique_ptr<DriveFile> ImageDrive::create(const Folder&, const std::string& name) {
    clear_error();
    if (pending(name) != nullptr) return fail(EEXIST), nullptr;
    int index = find(name);
    if (index == UNREADABLE) return nullptr;
    if (index >= 0) return fail(EEXIST), nullptr;
    return std::make_unique<ImageWrite>(*this, name);
}

int ImageDrive::store_whole(const Folder&, const std::uint8_t* image, std::uint32_t size, char* name) {
    clear_error();
    std::size_t index = 0;
    if (store(image, size, index) != 0) return -1;
    ListedNames names;
    listed_names(disk_, names);
    std::memcpy(name, names[index].data(), LISTED_NAME_SIZE);
    return 0;
}

void ImageDrive::clean_once() {
    if (cleaned_) return;
    cleaned_ = true;
    std::vector<std::string> removed;
    clean_leftovers(directory_fd_, removed, name_);
    note_removed_leftovers(removed, notes_);
}

int ImageDrive::store(const std::uint8_t* hobeta, std::size_t size, std::size_t& index) {
    clean_once();
    // Another program that wrote the image meanwhile: its image is read again and the file added to that.
    for (int attempt = 0; attempt < CHANGED_RETRY_LIMIT; ++attempt) {
        if (!load()) return -1;
        std::vector<std::uint8_t> image = bytes_;
        int refused = 0;
        if (std::string why = add_file(image, disk_, hobeta, size, index, &refused); !why.empty())
            return fail(refused, name_ + ": " + why);
        std::string why;
        int error = commit(image, why);
        if (error == 0) return 0;
        if (error != EAGAIN) return fail(error, name_ + ": " + why);
    }
    return fail(EAGAIN, name_ + ": " + CHANGED_TOO_OFTEN);
}

int ImageDrive::remove(const Folder&, const std::string& name) {
    clear_error();
    if (ImageWrite* file = pending(name); file != nullptr) {
        file->discard();
        return 0;
    }
    clean_once();
    std::size_t erased = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == CHANGED_RETRY_LIMIT) return fail(EAGAIN, name_ + ": " + CHANGED_TOO_OFTEN);
        int index = find(name);
        if (index == UNREADABLE) return -1;
        if (index < 0) return fail(ENOENT);
        std::vector<std::uint8_t> image = bytes_;
        erased = static_cast<std::size_t>(index);
        if (std::string why = erase_file(image, disk_, erased); !why.empty()) return fail(EROFS, name_ + ": " + why);
        // An archive without files is no archive to the emulators: it goes,
        // as it came, with its files (unless it held more than they).
        std::string why;
        int error = image == empty_image(format_, label_) && format_ == ImageFormat::scl ? withdraw(why) : commit(image, why);
        if (error == 0) break;
        if (error != EAGAIN) return fail(error, name_ + ": " + why);
    }
    // The erased file's name denotes no file until the next listing.
    listed_.erase(dos_folded(name));
    // An .scl loses the entry: the files listed behind it move up one place.
    if (format_ == ImageFormat::scl) {
        for (auto& [listed_key, listed] : listed_) {
            if (listed.index > erased) --listed.index;
        }
    }
    return 0;
}

bool ImageDrive::unchanged() const {
    struct stat now {};
    bool there = ::fstatat(directory_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    return there == loaded_ && (!there || identity_of(now) == identity_);
}

int ImageDrive::withdraw(std::string& why) {
    if (!unchanged()) return EAGAIN;
    if (::unlinkat(directory_fd_, name_.c_str(), 0) != 0) {
        why = std::strerror(errno);
        return errno;
    }
    steps_.sync_directory(directory_fd_, Flush::all, directory());
    loaded_ = false;
    bytes_ = empty_image(format_, label_);
    read_image(format_, bytes_.data(), bytes_.size(), disk_);
    current_ = true;
    return 0;
}

int ImageDrive::commit(const std::vector<std::uint8_t>& image, std::string& why) {
    // A damaged image is never written.
    TrdosDisk check;
    if (std::string damage = read_image(format_, image.data(), image.size(), check); !damage.empty()) {
        why = "the changed image would be damaged: " + damage;
        return EIO;
    }
    // An image that nobody may write is left as it is, though its directory would let a new one replace it.
    struct stat current {};
    const bool there = ::fstatat(directory_fd_, name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && (current.st_mode & 0222) == 0) {
        why = "nobody may write it";
        return EACCES;
    }
    // A .trd is changed where it lies; an .scl, whose catalogue comes before
    // all its files and whose sum covers every byte, is written anew.
    const int error = format_ == ImageFormat::trd && loaded_ ? change_in_place(image, why)
                                                             : replace_whole(image, there ? static_cast<int>(current.st_mode & 07777) : -1, why);
    if (error != 0) return error;
    bytes_ = image;
    disk_ = check;
    current_ = true;
    if (format_ == ImageFormat::trd && loaded_) return 0;
    struct stat written {};
    loaded_ = ::fstatat(directory_fd_, name_.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0;
    if (loaded_) identity_ = identity_of(written);
    return 0;
}

namespace {

// Writes the new image's bytes to `fd` (the file at `path`) through `steps`:
// a .trd's zeros after its last other byte are left to the file's length,
// so that a new disk costs its catalogue. 0 or an errno value.
int write_image(FileSteps& steps, int fd, const std::vector<std::uint8_t>& image, ImageFormat format,
                const std::string& path) {
    std::size_t end = image.size();
    if (format == ImageFormat::trd) {
        while (end > TRD_MIN_SIZE && image[end - 1] == 0) --end;
    }
    if (int error = steps.write_at(fd, image.data(), end, 0, path); error != 0) return error;
    return ::ftruncate(fd, static_cast<off_t>(image.size())) == 0 ? 0 : errno;
}

}  // namespace

int ImageDrive::replace_whole(const std::vector<std::uint8_t>& image, int old_mode, std::string& why) {
    // The new image is a hidden file beside the old one, locked while it is written.
    std::string temp;
    Descriptor fd(create_temp(directory_fd_, name_, temp));
    if (fd.get() < 0) {
        int error = errno != 0 ? errno : EIO;
        why = std::string("no new image can be made beside it: ") + std::strerror(error);
        return error;
    }
    mode_t mode;
    if (old_mode >= 0) {
        mode = static_cast<mode_t>(old_mode);
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const std::string temp_path = directory() + "/" + temp;
    int error = ::fchmod(fd.get(), mode) == 0 ? write_image(steps_, fd.get(), image, format_, temp_path) : errno;
    if (error == 0) error = steps_.sync(fd.get(), Flush::all, temp_path);
    if (error != 0) {
        why = std::string("its new image cannot be written: ") + std::strerror(error);
    } else {
        error = publish_image(temp, why);
    }
    if (error != 0) ::unlinkat(directory_fd_, temp.c_str(), 0);
    // Closed once renamed, so that the lock holds until then; the data were synced before.
    ::close(fd.release());
    // The rename is on disk once the directory is.
    if (error == 0) steps_.sync_directory(directory_fd_, Flush::all, directory());
    return error;
}

int ImageDrive::publish_image(const std::string& temp, std::string& why) {
    int error = 0;
    if (loaded_) {
        // The image must still be the one this change was made to.
        if (!unchanged()) error = EAGAIN;
        if (error == 0) error = steps_.rename(directory_fd_, temp.c_str(), name_.c_str(), true, path_);
        if (error != 0 && error != EAGAIN) why = std::string("its new image cannot take its name: ") + std::strerror(error);
        return error;
    }
    // The first image: it takes the name only while nothing has it; one
    // that another program made meanwhile is read and changed instead.
    error = publish(directory_fd_, temp, name_, path_, [] { return false; }, steps_);
    if (error == EEXIST) error = EAGAIN;
    if (error != 0 && error != EAGAIN) why = std::string("the new image cannot take its name: ") + std::strerror(error);
    return error;
}

}  // namespace tov::host
