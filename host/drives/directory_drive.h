// A drive whose root is a Linux directory. Names are CP866 here and UTF-8
// on disk, and name any entry in any letter case (an exact match wins, then
// the first twin in sorted order).
//
// Symbolic links: a link counts as what it leads to only when that lies
// inside the root of a directory drive (any of them, see DirectoryRules); any
// other link is an entry of no kind, never listed, entered, opened or
// deleted, whose name only counts as taken. Every request is resolved anew
// beneath the root that the drive holds open (see beneath.h), a link that
// leads into another drive's root beneath that root, so a directory that is
// swapped for a link while tov runs leads nowhere outside the drives either. A directory whose Linux path
// leaves no room for a slash and a name of NAME_MAX bytes under PATH_MAX
// counts as missing.
//
// A listing shows regular files (also through a symbolic link), never
// directories, other kinds or names that begin with a dot, in the order of
// their real names' bytes. A file whose CP866 name is an 8.3 name is listed
// under it, unless a file earlier in that order has the same name in another
// letter case (UPPER.txt beside upper.TXT); any other under a short name made
// as DOS makes them (LONGFI~1.TXT, UPPER~1.TXT), numbered in that same order
// with the lowest number no other name of the directory uses, so it stays the
// same while the directory does. A short name works wherever a name does,
// directories included. The short names that a listing gave the files of its
// directory stay with those files until the drive's next listing, so that
// deleting one of them moves none of the others.
//
// A created file is written under a hidden name and takes its own name when
// it is closed, and only if every write went through, its data is on disk
// and the name is still free (see staged_files.h); else close() gives -1 and
// nothing is left under the name. Until then its name counts as taken for
// exists() and create(), and remove() of the name drops the file. The first
// file created in a directory removes the hidden files that earlier runs
// left unfinished there, with a log line for each.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/drives/beneath.h"
#include "host/drives/drive.h"
#include "host/drives/file_steps.h"
#include "host/drives/name_index.h"

namespace tov::host {

// The absolute path that `path` resolves to, every link followed; empty when it does not resolve.
std::string canonical_path(const std::string& path);

// What the directory drives in use share: their roots, which are where a
// symbolic link may lead, and whether a written file waits for the disk.
class DirectoryRules {
public:
    // The root `root` (absolute, canonical), open as `fd` by its drive.
    void add_root(const std::string& root, int fd) { roots_.emplace_back(root, fd); }
    void remove_root(int fd);
    // Whether some root holds the absolute, canonical path `path`.
    bool roots_hold(const std::string& path) const;
    // The descriptor of the deepest root that holds the absolute, canonical
    // path `path`, with the rest of the path below it in `rest`; -1 when none does.
    int root_holding(const std::string& path, std::string& rest) const;

    // How a path is opened beneath a root: by the kernel where it can, or
    // always by tov's own walk (which a kernel before Linux 5.6 gets anyway).
    Beneath beneath = Beneath::kernel;

    // Whether close() of a written file waits until its data and its
    // directory entry are on disk (on from the start). That costs about a
    // millisecond or more per file; runs that create thousands of files in
    // a scratch directory may switch it off.
    bool sync_on_close = true;

private:
    std::vector<std::pair<std::string, int>> roots_;
};

class StagedWrite;

class DirectoryDrive : public Drive {
public:
    // The drive whose root is the absolute, canonical directory `root`; it
    // follows `rules`, which must outlive it, and its root counts among
    // their roots until it goes. It stores its files through `steps` and
    // says its notes in `notes`, which must outlive it too.
    DirectoryDrive(std::string root, DirectoryRules& rules, FileSteps& steps = linux_file_steps(),
                   NoteLog& notes = no_notes());
    ~DirectoryDrive() override;
    DirectoryDrive(const DirectoryDrive&) = delete;
    DirectoryDrive& operator=(const DirectoryDrive&) = delete;

    bool enter(Folder& folder, const std::string& name) override;
    std::string linux_dir(const Folder& folder) const override;
    bool holds(const std::string& path, Folder& folder, std::size_t& root_length) const override;
    std::unique_ptr<DriveFile> open_read(const Folder& folder, const std::string& name) override;
    std::unique_ptr<DriveFile> create(const Folder& folder, const std::string& name) override;
    int remove(const Folder& folder, const std::string& name) override;
    bool exists(const Folder& folder, const std::string& name) override;
    std::vector<FoundFile> list(const Folder& folder, const char* pattern) override;

private:
    friend class StagedWrite;
    enum class Want { anything, directory, file };
    struct Dir;
    struct Entry;
    // Opens the directory of `folder` beneath the root into `dir`: false, with the reason noted, when it cannot.
    bool open_dir(const Folder& folder, Dir& dir);
    // Opens the entry `real` of `dir` with the open(2) `flags`, following a
    // link only where it stays inside some drive's root: the descriptor, or -1 with errno.
    int follow(const Dir& dir, const std::string& real, int flags) const;
    // Opens the Linux path `path` beneath the root of the drive that holds
    // where it leads: the descriptor, or -1 with errno (EXDEV when no drive holds it).
    int open_in_roots(const std::string& path, int flags) const;
    // Whether `real` in `dir` is an entry of the kind wanted; a symbolic link
    // counts as the kind it leads to only when it stays inside the drives.
    bool has_kind(const Dir& dir, const std::string& real, Want want) const;
    // The entry of `dir` whose name differs from `name` (CP866) only in
    // letter case, the first in sorted order when there are several; empty when none.
    std::string find_case_twin(const Dir& dir, const std::string& name, Want want);
    // The real name of the entry of `dir` that `name` (CP866) denotes: the
    // name itself, else a case twin, else the entry whose generated short
    // name it is. Empty when there is none.
    std::string find_entry(const Dir& dir, const std::string& name, Want want);
    // The entries of `dir`, sorted by real name, with their kinds and DOS names.
    std::vector<Entry> read_directory(const Dir& dir) const;
    // The real name of the existing file (with `file`, else entry of any
    // kind) that `name` denotes in `dir`; empty when none.
    std::string resolve(const Dir& dir, const std::string& name, bool file);
    // The file being written under `name` (any letter case) in `directory`; null when none.
    StagedWrite* pending(const std::string& directory, const std::string& name) const;
    // Removes what earlier runs left unfinished in a directory, the first
    // time tov writes into it, and says so in the log.
    void clean_once(const std::string& directory, int directory_fd);

    std::string root_;
    int root_fd_ = -1;  // the root, held open for the drive's life
    DirectoryRules& rules_;
    FileSteps& steps_;
    NoteLog& notes_;
    NameIndex index_;   // the names of the directory last looked into
    std::set<std::string> cleaned_;
    // The files being written; each is here from its creation until it goes.
    std::vector<StagedWrite*> writing_;
    // The generated short names that the last listing gave the files of its
    // directory (folded), with the real names they stand for. A batch loads
    // and deletes its files by the names that its listing found; were they
    // made anew, deleting LONGFI~1.TXT would make the next long name ~1 and
    // every later one would move down.
    std::string listed_directory_;
    std::map<std::string, std::string> listed_short_names_;
};

}  // namespace tov::host
