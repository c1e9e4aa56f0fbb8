// A fresh directory under /tmp for one test, one benchmark or one soak run,
// removed with everything in it at the end, and small helpers to lay out
// files and read them back. Every temporary directory of the tests, the
// benchmarks and the soak is one of these.
#pragma once

#include <cstdint>
#include <string>

namespace tov::test {

class TempTree {
public:
    // The directory is /tmp/PREFIX-XXXXXX. Throws when it cannot be made.
    explicit TempTree(const char* prefix = "tov-test");
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The tree's own absolute path, with symbolic links resolved.
    const std::string& root() const { return root_; }
    // The absolute path of `relative` (UTF-8, '/'-separated) inside the tree.
    std::string path(const std::string& relative) const;

    // Writes a file, making the directories above it.
    void file(const std::string& relative, const std::string& content = "") const;
    void dir(const std::string& relative) const;
    // Removes `relative` with everything in it, if it is there.
    void remove(const std::string& relative) const;
    // Makes `relative` a new empty directory (removing what stood there);
    // returns its absolute path.
    std::string fresh(const std::string& relative) const;
    void symlink(const std::string& relative, const std::string& target) const;

    bool has(const std::string& relative) const;
    std::string read(const std::string& relative) const;

private:
    std::string root_;
};

}  // namespace tov::test
