// A drive whose root is a TR-DOS disk image (.trd or .scl). Its only
// directory is the root, which holds the image's files that are not
// deleted, each as a Hobeta image named NAME.$T (see listed_names).
//
// The image is read anew for every listing, open, store and erase, so what
// another program changed between two requests is seen. Every change is
// written to a new hidden file beside the image (locked while it is written,
// named as the staged files of received files are), synced and renamed over
// it: a failure or a kill leaves the old image or the new one, never a torn
// one. What a killed run left of a new image is removed at the next start.
// An image that another program wrote after tov read it is not replaced:
// tov reads it again and makes its change on it.
// A damaged image is never written, nor one whose file nobody may write.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/drives/staged_files.h"
#include "host/drives/trdos_image.h"

namespace tov::host {

// What tells one state of a file from another: device, inode, size and its
// times of change, as stat gives them.
struct FileIdentity {
    std::uint64_t device, inode, size;
    std::int64_t modified_s, modified_ns, changed_s, changed_ns;
    bool operator==(const FileIdentity&) const = default;
};

class ImageDrive {
public:
    // Takes the image at the absolute path `path`; a missing one is created
    // empty (a .trd labelled with its file name). Returns "" or one line
    // that says why the image cannot serve as a drive.
    std::string open(const std::string& path);

    const std::string& path() const { return path_; }
    // For tests: asked before each step of writing a new image (write,
    // sync, rename), which it may make fail or act at; may be null.
    void set_step_hook(FileStepHook* hook) { hook_ = hook; }
    // The Linux directory that holds the image.
    std::string directory() const;

    // The files whose listed names match the DOS mask `pattern` (no drive or
    // directory), in catalogue order, each sized as its Hobeta image. These
    // names go on denoting the same files until the next listing, also
    // after one of them was erased.
    std::vector<FoundFile> list(const char* pattern);
    bool exists(const char* name);
    // The Hobeta image of the file listed as `name` (any letter case).
    bool read(const char* name, std::vector<std::uint8_t>& hobeta);
    // The name under which the file with this 17-byte header will be listed
    // once stored (LISTED_NAME_SIZE bytes).
    void name_for(const std::uint8_t* header, char* name);
    // Stores a received file from its whole Hobeta image. 0, or -1 with the
    // image unchanged when it does not fit or cannot be written.
    int store(const std::vector<std::uint8_t>& hobeta);
    // Erases the file listed as `name` the TR-DOS way. 0 or -1.
    int erase(const char* name);

private:
    // Reads the image and its catalogue. False when it cannot be read or is damaged.
    bool load();
    // Reads the image's bytes alone. False, with the reason, when it cannot be read.
    bool load_file_or(std::string& error);
    // Says in the log, once for each, what is unusual about the image just read.
    void say_notes();
    // The index of the file that `name` denotes, or -1.
    int find(const char* name);
    // Writes `image` beside the image, syncs it and renames it over it. 0,
    // or -1 with errno EAGAIN when the image is no longer the one last read
    // (another program wrote it meanwhile), or with the error of a step.
    int commit(const std::vector<std::uint8_t>& image);
    // Before the first change that tov makes to the image, removes the hidden
    // new images that a killed run left beside it, with a note in the log.
    void clean_once();

    std::string path_;
    bool cleaned_ = false;
    std::set<std::string> said_;  // the notes already in the log
    FileStepHook* hook_ = nullptr;
    // The image file as last read (device, inode, size, change times), or none.
    bool loaded_ = false;
    FileIdentity identity_{};
    ImageFormat format_ = ImageFormat::trd;
    std::vector<std::uint8_t> bytes_;
    TrdosDisk disk_;
    // The last listing: folded listed name -> index, name and type of its file.
    struct Listed {
        std::size_t index;
        std::array<std::uint8_t, TRDOS_NAME_SIZE> name;
        std::uint8_t type;
    };
    std::map<std::string, Listed> listed_;
};

// The files open on image drives, by handle numbers of their own (from
// BASE on), so that they live beside the handles of real files. A file read
// is the Hobeta image taken when it was opened; a file written is kept in
// memory and stored in the image when it is closed.
class ImageHandles {
public:
    static constexpr int BASE = 64;
    static constexpr std::size_t COUNT = 8;
    static bool owns(int handle) { return handle >= BASE && handle < BASE + static_cast<int>(COUNT); }

    int open_read(ImageDrive& drive, const char* name);
    int create_new(ImageDrive& drive, const char* name);
    std::int32_t length(int handle);
    std::int32_t read(int handle, std::uint8_t* buffer, std::uint32_t count);
    std::int32_t write(int handle, const std::uint8_t* buffer, std::uint32_t count);
    // Stores a written file: 0, or -1 when the image refused it.
    int close(int handle);
    // Drops the file being written under `name`, so that closing it stores
    // nothing. False when no such file is being written.
    bool discard(const char* name);

private:
    struct Open {
        ImageDrive* drive = nullptr;
        bool writing = false;
        std::vector<std::uint8_t> data;
        std::size_t position = 0;
        std::string name;
        bool discarded = false;
    };
    Open* get(int handle);
    int take(ImageDrive& drive, const char* name, bool writing);
    std::array<Open, COUNT> open_;
};

}  // namespace tov::host
