// A fresh directory under /tmp for one test, removed with everything in it
// when the test ends, and small helpers to lay out files and read them back.
#pragma once

#include <cstdint>
#include <string>

namespace tov::test {

class TempTree {
public:
    TempTree();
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
    void symlink(const std::string& relative, const std::string& target) const;

    bool has(const std::string& relative) const;
    std::string read(const std::string& relative) const;

private:
    std::string root_;
};

}  // namespace tov::test
