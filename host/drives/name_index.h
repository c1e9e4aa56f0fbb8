// The names of one directory by their DOS spelling without regard to letter
// case, kept up to date by the kernel's notes of what changes in it
// (inotify), so that finding a name's twins in another letter case costs the
// same in a directory of 20 entries as in one of 20,000: the directory is
// read once, and then only the changes since the last question are taken.
//
// The watch is set before the directory is read, so a change made while it
// is read is noted too; when the kernel's queue overflows or the directory
// goes, the index is read afresh. Where no watch can be set (the kernel's
// limit on watches is reached, say), the index says so and the caller reads
// the directory itself.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace tov::host {

class NameIndex {
public:
    NameIndex() = default;
    ~NameIndex();
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

    // The real names (UTF-8) of the entries of the directory open as
    // `directory_fd` whose CP866 spelling, folded as DOS folds it, is `key`
    // and converts back to the real name exactly, in sorted order, into
    // `names`. False when the index cannot serve that directory.
    bool names(int directory_fd, const std::string& key, std::set<std::string>& names);

private:
    // Watches and reads the directory anew: false when no watch can be set.
    bool rebuild(int directory_fd, dev_t device, ino_t inode);
    // Takes the changes that the kernel noted since the last question.
    void take_changes();
    void add(const std::string& real);
    void drop(const std::string& real);

    int notes_ = -1;    // the inotify descriptor
    int watch_ = -1;    // the directory's watch on it
    bool valid_ = false;
    bool unavailable_ = false;  // inotify cannot be had at all
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::map<std::string, std::set<std::string>> by_key_;
};

}  // namespace tov::host
