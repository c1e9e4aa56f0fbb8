// Formatted console output: the format's own characters reach the console as
// layout, what each conversion gives as text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace tov::host {
namespace {

class KindConsole : public Console {
public:
    void clear_screen() override {}
    void write(const char* bytes, std::size_t count) override { runs.emplace_back('L', std::string(bytes, count)); }
    void write_text(const char* bytes, std::size_t count) override { runs.emplace_back('T', std::string(bytes, count)); }
    bool key_waiting() override { return false; }
    int read_key() override { return -1; }
    std::vector<std::pair<char, std::string>> runs;
};

TEST(Print, FormatIsLayoutAndEveryConversionIsText) {
    KindConsole console;
    print(console, "\n%s <%c> %3u %2ld%%|%-4i|%lu\b", "A\nB\x1b", '\r', 5u, 7L, -3, 123456789UL);
    const std::vector<std::pair<char, std::string>> expected = {
        {'L', "\n"}, {'T', "A\nB\x1b"}, {'L', " <"}, {'T', "\r"}, {'L', "> "}, {'T', "  5"}, {'L', " "},
        {'T', " 7"}, {'L', "%"}, {'L', "|"}, {'T', "-3  "}, {'L', "|"}, {'T', "123456789"}, {'L', "\b"},
    };
    EXPECT_EQ(console.runs, expected);

    console.runs.clear();
    print(console, "%hu.%zu.%lld", static_cast<unsigned short>(7), std::size_t{8}, -9LL);
    const std::vector<std::pair<char, std::string>> lengths = {{'T', "7"}, {'L', "."}, {'T', "8"}, {'L', "."}, {'T', "-9"}};
    EXPECT_EQ(console.runs, lengths);

    console.runs.clear();
    print(console, "%c", 0);  // a NUL header byte is still one character
    ASSERT_EQ(console.runs.size(), 1u);
    EXPECT_EQ(console.runs[0], std::make_pair('T', std::string(1, '\0')));
}

}  // namespace
}  // namespace tov::host
