#include "support/temp_tree.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tov::test {

namespace fs = std::filesystem;

namespace {

// The trees of this process that still stand. A test that ends in exit()
// (a death test's child, a program's fatal error run in the test's own
// process) destroys none of its objects, so the trees go with the process:
// an exit handler removes those that the exiting process made itself (a
// forked child leaves its parent's alone).
struct LiveTree {
    const TempTree* tree;
    pid_t maker;
};
constexpr std::size_t LIVE_TREES = 256;
LiveTree live[LIVE_TREES];
std::mutex live_lock;

void remove_live_trees() {
    const std::lock_guard<std::mutex> hold(live_lock);
    for (LiveTree& entry : live) {
        if (entry.tree == nullptr || entry.maker != ::getpid()) continue;
        std::error_code ignored;
        fs::remove_all(entry.tree->root(), ignored);
        entry.tree = nullptr;
    }
}

void note_live(const TempTree* tree, bool alive) {
    static const bool handler = std::atexit(remove_live_trees) == 0;
    (void)handler;
    const std::lock_guard<std::mutex> hold(live_lock);
    for (LiveTree& entry : live) {
        if (alive && entry.tree == nullptr) {
            entry = {tree, ::getpid()};
            return;
        }
        if (!alive && entry.tree == tree) {
            entry.tree = nullptr;
            return;
        }
    }
}

}  // namespace

TempTree::TempTree(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    root_ = fs::canonical(pattern).string();
    note_live(this, true);
}

TempTree::~TempTree() {
    note_live(this, false);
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
