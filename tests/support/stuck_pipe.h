// A pipe or FIFO whose reader is alive but does not read: full, so that its
// write end takes nothing until the test takes what is in it. The output of
// a tov whose journal, pager or log reader has stopped reading.
#pragma once

#include <cstddef>
#include <string>

namespace tov::test {

class StuckPipe {
public:
    // A pipe; its write end in blocking mode (as standard output is) or not
    // (as tov opens a FIFO log).
    explicit StuckPipe(bool blocking);
    // The FIFO at `path` (made by the caller), held open for reading: a
    // writer that opens it finds it full.
    explicit StuckPipe(const std::string& path);
    ~StuckPipe();
    StuckPipe(const StuckPipe&) = delete;
    StuckPipe& operator=(const StuckPipe&) = delete;

    // -1 for a FIFO: its writer opens it by its name.
    int write_end() const { return write_; }
    // What was written to it since it was filled, which empties it: from
    // then on it takes writes again.
    std::string take();

private:
    void fill();

    std::string path_;  // of a FIFO
    int read_ = -1;
    int write_ = -1;
    std::size_t filler_ = 0;  // bytes of filler still in front of what was written
};

}  // namespace tov::test
