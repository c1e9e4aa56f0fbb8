// A drive whose root is a TR-DOS disk image (.trd or .scl). Its only
// directory is the root, which holds the image's files that are not
// deleted, each as a Hobeta image named NAME.$T (see listed_names).
//
// The image is read once, and again for a request only when the file changed
// since (its inode, size or times), so what another program changed between
// two requests is seen. A .trd is changed where it lies, at the cost of the
// file: its data sectors in the free space first, then its catalogue sectors
// in one write, guarded by an intent record beside the image against a torn
// write (see change_in_place); a failure or a kill leaves the old image's
// files or the new image's, never a torn catalogue. An .scl, and the first
// image of a missing one, are written to a new hidden file beside the image
// (locked while it is written, named as the staged files of received files
// are), synced and renamed over it. What a killed run left of a new image
// or of a change is removed or settled at the next start or change.
// An image that another program wrote after tov read it is not replaced:
// tov reads it again and makes its change on it, three times at most.
// A damaged image is never written, nor one whose file nobody may write.
//
// A missing image lists no files; the first file stored makes it, under a
// name that nothing may have meanwhile (an image that another run made
// first is read and kept). An .scl whose last file is erased goes, as an
// archive without files is none to the emulators (unless bytes follow its
// sum). Every read, rename and removal is in the directory as it was at
// start, and never follows a symbolic link that stands where the image was:
// such a request fails, and error_text() says why, as it does for every
// failure that an errno value alone does not explain.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/drives/drive.h"
#include "host/drives/staged_files.h"
#include "host/pure/trdos_image.h"

namespace tov::host {

// What tells one state of a file from another: device, inode, size and its
// times of change, as stat gives them.
struct FileIdentity {
    std::uint64_t device, inode, size;
    std::int64_t modified_s, modified_ns, changed_s, changed_ns;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct ::stat& status);

class ImageWrite;

class ImageDrive : public Drive {
public:
    // A drive that changes its image through `steps` and says its notes in
    // `notes`, both of which must outlive it.
    explicit ImageDrive(FileSteps& steps = linux_file_steps(), NoteLog& notes = no_notes())
        : steps_(steps), notes_(notes) {}
    ~ImageDrive() override;
    ImageDrive(const ImageDrive&) = delete;
    ImageDrive& operator=(const ImageDrive&) = delete;

    // Takes the image at the absolute path `path` (its links resolved); a
    // missing one lists no files and is made when the first file is stored
    // into it (a .trd labelled with its file name), so its directory must
    // let it be made. Returns "" or one line that says why the image cannot
    // serve as a drive.
    std::string open(const std::string& path);

    const std::string& path() const { return path_; }
    // The Linux directory that holds the image.
    std::string directory() const;

    // The root is the only folder: nothing can be entered, and commands run
    // beside the image.
    bool enter(Folder&, const std::string&) override { return false; }
    std::string linux_dir(const Folder&) const override { return directory(); }
    // A file read is the Hobeta image taken when it was opened.
    std::unique_ptr<DriveFile> open_read(const Folder& folder, const std::string& name) override;
    // A file written is kept in memory and stored in the image when it is closed.
    std::unique_ptr<DriveFile> create(const Folder& folder, const std::string& name) override;
    // Erases the file listed as `name` the TR-DOS way, or drops the file being written under it.
    int remove(const Folder& folder, const std::string& name) override;
    bool exists(const Folder& folder, const std::string& name) override;
    // In catalogue order, each sized as its Hobeta image. These names go on
    // denoting the same files until the next listing, also after one of them
    // was erased.
    std::vector<FoundFile> list(const Folder& folder, const char* pattern) override;
    bool keeps_whole_images() const override { return true; }
    // Reads the image once, adds the file under the first free name and
    // gives the name under which the file is now listed.
    int store_whole(const Folder& folder, const std::uint8_t* image, std::uint32_t size, char* name) override;

private:
    friend class ImageWrite;
    // Reads the image and its catalogue (a missing image is an empty one).
    // False, with the reason noted, when it cannot be read or is damaged.
    bool load();
    // Reads the image's bytes alone: 0, or the errno value of the failure
    // and `why` in words. ENOENT: there is none, and the bytes are an empty image's.
    int read_bytes(std::string& why);
    // Whether the image's name still denotes the file last read or written
    // (or still none).
    bool unchanged() const;
    // Says in the log, once for each, what is unusual about the image just read.
    void say_notes();
    // Says `note` about the image in the log.
    void say(const std::string& note);
    // The index of the file that `name` denotes, or -1. A name of the last
    // listing denotes the file it was given to; any other name only a file
    // that the listing gave to no other name.
    int find(const std::string& name);
    // The file being written under `name`, or null.
    ImageWrite* pending(const std::string& name) const;
    // Stores a received file from its whole Hobeta image: 0, with `index`
    // its place in the catalogue, or -1 with the image unchanged when it
    // does not fit or cannot be written.
    int store(const std::uint8_t* hobeta, std::size_t size, std::size_t& index);
    // Makes the image `image`: a .trd that is there in place, else a whole
    // new image renamed over it (a first image takes a name that nothing
    // has); the catalogue is then the new image's. 0, EAGAIN when the image
    // is no longer the one last read (another program wrote it meanwhile),
    // or the errno value of a step with `why` in words.
    int commit(const std::vector<std::uint8_t>& image, std::string& why);
    // Writes a whole new image beside the image (`mode`: the image's
    // permissions, or -1 when there is none yet) and gives it the image's
    // name: 0, EAGAIN as commit, or an errno value and `why`.
    int replace_whole(const std::vector<std::uint8_t>& image, int mode, std::string& why);
    // Gives the written new image `temp` the image's name: 0, EAGAIN or an errno value and `why`.
    int publish_image(const std::string& temp, std::string& why);

    // Changing a .trd in place (image_change.cpp): what a change writes, in the order it is written.
    struct Change;
    // The sectors in which `image` differs from the image as read: false
    // when it would write a sector that a file of the old image uses, outside the catalogue track.
    bool plan_change(const std::vector<std::uint8_t>& image, Change& change) const;
    // Locks the image, settles a change left unfinished, and writes the
    // changed sectors, the catalogue's last: 0, EAGAIN as commit, or an errno value and `why`.
    int change_in_place(const std::vector<std::uint8_t>& image, std::string& why);
    // Writes image[from, to) into the image open as `fd` and syncs it: 0 or an errno value.
    int write_span(int fd, const std::vector<std::uint8_t>& image, std::size_t from, std::size_t to);
    // Writes and syncs the intent record of `change`: 0 or an errno value.
    int write_intent(const std::vector<std::uint8_t>& image, const Change& change);
    // Settles what an intent record beside the image (open as `fd`, locked)
    // says: a catalogue write that it shows torn is taken back, and the
    // record goes. What the log is to say of it, or null.
    const char* settle_intent(int fd);
    void drop_intent();
    std::string intent_name() const;
    // Takes back what a failed change wrote while the image is still what the change made it (`ours`).
    void undo(int fd, const Change& change, const FileIdentity& ours, bool catalogue_written);
    // Locks the image open as `fd` against another tov's change (flock),
    // waiting half a second at most: false, with errno, when it cannot.
    static bool lock_image(int fd);
    // Whether the image's name still denotes the file open as `fd`, as it was at `identity`.
    bool still_ours(int fd, const FileIdentity& identity) const;
    // Removes the image, which holds no more files: 0, EAGAIN as commit, or an errno value and `why`.
    int withdraw(std::string& why);
    // Before the first change that tov makes to the image, removes the hidden
    // new images that a killed run left beside it, with a note in the log.
    void clean_once();

    std::string path_;
    std::string name_;   // its file name, in the directory
    std::string label_;  // a new .trd's (CP866)
    // The image's directory, opened at start: every read and rename is in it.
    int directory_fd_ = -1;
    FileSteps& steps_;
    NoteLog& notes_;
    bool cleaned_ = false;
    std::set<std::string> said_;  // the notes already in the log
    // The image file as last read (device, inode, size, change times), or none there.
    bool loaded_ = false;
    // Whether bytes_ and disk_ are the image as it is, as long as it is unchanged.
    bool current_ = false;
    FileIdentity identity_{};
    ImageFormat format_ = ImageFormat::trd;
    std::vector<std::uint8_t> bytes_;
    TrdosDisk disk_;
    // The last listing: folded listed name -> index, name, type and part of its file.
    struct Listed {
        std::size_t index;
        std::array<std::uint8_t, TRDOS_NAME_SIZE> name;
        std::uint8_t type, part;
    };
    std::map<std::string, Listed> listed_;
    // The files being written; each is here from its creation until it goes.
    std::vector<ImageWrite*> writing_;
};

}  // namespace tov::host
