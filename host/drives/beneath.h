// Opening a path beneath a directory that tov holds open, so that no
// symbolic link, whenever it is put in place, leads the open out of it:
// not an absolute link, not one that climbs above the directory with "..",
// not one of the magic links under /proc. Links that stay beneath it are
// followed as usual.
//
// The kernel does this itself (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, Linux 5.6 and later); where it lacks that, a walk
// of tov's own does the same, one component at a time, each opened without
// following a link from the directory already open before it, each link read
// and its target walked in turn from there.
#pragma once

#include <string>

namespace tov::host {

enum class Beneath : unsigned char {
    kernel,  // openat2 where the kernel has it, else the walk
    walk,    // always the walk
};

// Opens `path` (relative, components separated by '/'; "" is the directory
// itself) beneath the directory `root_fd` with the open(2) `flags`
// (O_CLOEXEC is added; O_NOFOLLOW leaves a last component that is a link
// unfollowed; O_CREAT is not taken). The descriptor, or -1 with errno:
// EXDEV when the path or a link on its way would lead out, ELOOP after too
// many links, and what open(2) gives.
int open_beneath(int root_fd, const std::string& path, int flags, Beneath way = Beneath::kernel);

}  // namespace tov::host
