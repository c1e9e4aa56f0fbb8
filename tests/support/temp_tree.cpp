/*
 * Ties a uniquely named directory to an object's lifetime: the constructor creates it and the
 * destructor deletes the whole tree. The helpers turn relative names into absolute ones through
 * path(), so they depend on root_ alone, which is fixed at construction. Failing to create, write
 * or read throws, while errors during removal are ignored.
 */
#include "support/temp_tree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tov::test {

namespace fs = std::filesystem;

TempTree::TempTree(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp() overwrites the X's in place, so it needs a writable buffer, and `pattern` then
    // holds the real name. canonical() needs an existing path and so must come after it.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    root_ = fs::canonical(pattern).string();
}

TempTree::~TempTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string TempTree::path(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
}

void TempTree::file(const std::string& relative, const std::string& content) const {
    fs::path target = path(relative);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + target.string());
}

void TempTree::dir(const std::string& relative) const { fs::create_directories(path(relative)); }

void TempTree::remove(const std::string& relative) const {
    if (relative.empty()) return;  // the tree itself goes only with the tree
    std::error_code ignored;
    fs::remove_all(path(relative), ignored);
}

std::string TempTree::fresh(const std::string& relative) const {
    remove(relative);
    dir(relative);
    return path(relative);
}

void TempTree::symlink(const std::string& relative, const std::string& target) const {
    // `target` is stored as given, without path(): a relative one resolves from the link's own
    // directory.
    fs::create_symlink(target, path(relative));
}

bool TempTree::has(const std::string& relative) const {
    std::error_code ignored;
    // symlink_status() does not follow links, so a dangling link still counts as present.
    return fs::symlink_status(path(relative), ignored).type() != fs::file_type::not_found;
}

std::string TempTree::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path(relative));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tov::test
