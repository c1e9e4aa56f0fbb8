// The seam between the file services and what lies behind one drive letter.
//
// The Linux file services (files.h) keep the drive letters, the current
// drive and its current directory, take a caller's path apart and hold the
// table of open files. Everything else is the drive's: how a name is found
// in a directory, which entries a listing shows and under what names, how a
// file is read, and how a written one is stored. A new kind of drive is a
// new class behind this interface; a drive that changes another's behaviour
// (one that refuses to write, say) wraps it and passes the rest on.
//
// Names reach a drive as the caller gave them: CP866, in any letter case,
// without a drive or a directory, and never "." or "..". A `Folder` is a
// directory of the drive as the drive itself spells it: the components below
// its root, each the name on disk (UTF-8). The file services make one only
// by entering its components one by one from the root, so a drive sees only
// folders that it gave out.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/drives/staged_files.h"

namespace tov::host {

using Folder = std::vector<std::string>;

// A file open on a drive. A file open for reading reads from its start; a
// created one is written from its start and stored by close(). Dropping a
// created file without close() stores nothing.
class DriveFile {
public:
    virtual ~DriveFile() = default;
    // The file's length in bytes, or -1.
    virtual std::int32_t length() = 0;
    // The number of bytes read or written, or -1. A write may take fewer
    // bytes than offered when the disk refuses the rest; such a file is
    // not stored.
    virtual std::int32_t read(std::uint8_t* buffer, std::uint32_t count) = 0;
    virtual std::int32_t write(const std::uint8_t* buffer, std::uint32_t count) = 0;
    // Ends the file; a created one is stored under its name. 0 when it
    // was, -1 when nothing is left under the name.
    virtual int close() = 0;
    // Why the last call failed (an errno value), or 0 when it did not or the reason is not known.
    virtual int error() const { return error_; }

protected:
    // Notes `reason` and gives -1.
    int fail(int reason) {
        error_ = reason;
        return -1;
    }
    int error_ = 0;
};

class Drive {
public:
    virtual ~Drive() = default;

    // Directories.
    // Enters the directory `name` of `folder`: true, with `folder` one
    // level deeper, or false with it unchanged when there is no such directory.
    virtual bool enter(Folder& folder, const std::string& name) = 0;
    // The Linux directory in which commands run while `folder` is current.
    virtual std::string linux_dir(const Folder& folder) const = 0;
    // Whether the Linux directory `path` (absolute, canonical) lies on the
    // drive: true with its folder and, in `root_length`, the length of the
    // drive's root path, by which the deepest of several drives is chosen.
    virtual bool holds(const std::string& path, Folder& folder, std::size_t& root_length) const {
        (void)path, (void)folder, (void)root_length;
        return false;
    }

    // Files of a folder. When a call fails, error() tells why until the next call.
    // An open file, or null.
    virtual std::unique_ptr<DriveFile> open_read(const Folder& folder, const std::string& name) = 0;
    // A new file, or null when the name is taken (EEXIST) or no file can be made.
    virtual std::unique_ptr<DriveFile> create(const Folder& folder, const std::string& name) = 0;
    // 0 when the file was deleted, or the file being written under the name dropped.
    virtual int remove(const Folder& folder, const std::string& name) = 0;
    // Whether a file or directory of that name exists or is being written.
    virtual bool exists(const Folder& folder, const std::string& name) = 0;
    // The files whose listed names match the DOS mask `pattern`, in the
    // drive's order. The names go on denoting the same files until the
    // drive's next listing.
    virtual std::vector<FoundFile> list(const Folder& folder, const char* pattern) = 0;

    // Received files. Whether the drive stores a received file whole, its
    // Hobeta header included, under a name of its own choosing (a disk
    // image's catalogue keeps what the header holds).
    virtual bool keeps_whole_images() const { return false; }
    // Stores the Hobeta image image[0..size) in `folder` under the name
    // the drive gives it, which `name` (13 bytes: an 8.3 name and its NUL) receives:
    // what the log calls the file. 0, or -1 when nothing was stored.
    // Only for a drive that keeps whole images.
    virtual int store_whole(const Folder& folder, const std::uint8_t* image, std::uint32_t size, char* name) {
        (void)folder, (void)image, (void)size, (void)name;
        return fail(ENOTSUP);
    }

    // Why the last call failed (an errno value), or 0. A drive that wraps
    // another gives the inner drive's reason where the failure was the inner one's.
    virtual int error() const { return error_; }
    // The same in words where the errno value does not name the cause (an
    // image that another program changed meanwhile, say); "" otherwise.
    virtual const std::string& error_text() const { return error_text_; }

protected:
    // Notes `reason` (and `text`) and gives -1; each call begins with no reason.
    int fail(int reason, std::string text = {}) {
        error_ = reason;
        error_text_ = std::move(text);
        return -1;
    }
    void clear_error() {
        error_ = 0;
        error_text_.clear();
    }
    int error_ = 0;
    std::string error_text_;
};

}  // namespace tov::host
