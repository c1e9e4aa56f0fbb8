/*
 * Turns recorded console output into visible text, reads files as raw bytes and builds fixture
 * paths under TOV_SOURCE_DIR.
 */
#include "support/disk_fixture.h"

#include <fstream>
#include <iterator>

namespace tov::test {

std::string screen_text(const std::string& output) {
    std::string out;
    for (char c : output) {
        if (c == '\b') {
            // Stops at the start of a line: "ab\b\bc" gives "c", but "a\n\bc" keeps its line feed.
            if (!out.empty() && out.back() != '\n') out.pop_back();
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fixture_dir(const std::string& kind) { return std::string(TOV_SOURCE_DIR) + "/tests/fixtures/" + kind; }

}  // namespace tov::test
