// The key script: items, typed text and names become the matrix's keys at
// their frames, one after the other; what is not a key is refused.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "zx/keys.h"

namespace tov::zx {
namespace {

using KeySet = std::set<std::pair<int, int>>;  // (half-row, bit)

// Each half-row keeps its keys in bits 0 to 4, and a set bit is a key held down, the reverse of
// the keyboard port, where a held key reads 0. A row 5 of 0x02 gives {5, 1}, the O key.
KeySet keys_of(const std::array<std::uint8_t, 8>& rows) {
    KeySet out;
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 5; ++b)
            if (rows[static_cast<std::size_t>(r)] >> b & 1) out.insert({r, b});
    return out;
}

// The two shift keys' places in the matrix. A shifted character is one press with two keys down at
// once, so '*' is expected as SYMBOL together with {7, 4}.
constexpr std::pair<int, int> CAPS{0, 0}, SYMBOL{7, 1};

// Presses follow each other six frames apart. The four characters typed from frame 60 start at 60,
// 66, 72 and 78, so the ENTER asked for at 70 begins at 84.
TEST(ZxKeys, ItemsBecomeKeysAtTheirFramesOneAfterTheOther) {
    struct {
        const char* script;
        std::vector<std::pair<std::uint64_t, KeySet>> presses;  // from frame, keys
    } cases[] = {
        // The third line's frame comes while the text is still typed: it waits.
        {"50 O\n60 \"*.$C\"\n70 ENTER\n",
         {{50, {{5, 1}}}, {60, {SYMBOL, {7, 4}}}, {66, {SYMBOL, {7, 2}}}, {72, {SYMBOL, {3, 3}}},
          {78, {CAPS, {0, 3}}}, {84, {{6, 0}}}}},
        {"0 CAPS+5 break Symbol+p 7",
         {{0, {CAPS, {3, 4}}}, {6, {CAPS, {7, 0}}}, {12, {SYMBOL, {5, 0}}}, {18, {{4, 3}}}}},
        {"# a comment\n\n  5 \"a \\\"\"\n", {{5, {{1, 0}}}, {11, {{7, 0}}}, {17, {SYMBOL, {5, 0}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        KeyScript script;
        std::string error;
        ASSERT_TRUE(script.parse(c.script, error)) << error;
        ASSERT_EQ(script.presses().size(), c.presses.size());
        for (std::size_t i = 0; i < c.presses.size(); ++i) {
            const std::uint64_t from = c.presses[i].first * FRAME_T_STATES;
            // The four looks pin the press to a half-open span: down at its first T-state and its
            // last, up right after and right before.
            EXPECT_EQ(keys_of(script.rows_at(from)), c.presses[i].second) << i;
            EXPECT_EQ(keys_of(script.rows_at(from + HOLD_FRAMES * FRAME_T_STATES - 1)), c.presses[i].second) << i;
            EXPECT_TRUE(keys_of(script.rows_at(from + HOLD_FRAMES * FRAME_T_STATES)).empty()) << "let go, " << i;
            // For a press at frame 0 this wraps round to the largest 64-bit time, long after the
            // script's end, where no key is down either.
            EXPECT_TRUE(keys_of(script.rows_at(from - 1)).empty()) << i;
        }
    }
}

TEST(ZxKeys, AKeyHeldLongerBouncesOnlyAtItsPressAndRelease) {
    // O held 20 frames from frame 10, then P: bouncing 5 ms at each edge.
    KeyScript script;
    std::string error;
    ASSERT_TRUE(script.parse("10 O*20 P", error)) << error;
    // At 3.5 T-states per microsecond, 5 ms are 17,500 T-states. The release comes at frame 10 +
    // 20 = 30.
    const std::uint64_t bounce = 17'500, down = 10 * FRAME_T_STATES, up = 30 * FRAME_T_STATES;
    script.set_bounce(bounce);
    ASSERT_EQ(script.presses().size(), 2u);
    // P waits for the three released frames after O: 30 + 3 = 33.
    EXPECT_EQ(script.presses()[1].from, 33 * FRAME_T_STATES);
    const KeySet o = {{5, 1}};
    for (std::uint64_t edge : {down, up}) {
        std::set<bool> seen;
        // Looking every 100 T-states gives 175 samples an edge; the set reaches two values only if
        // O was seen both down and not down.
        for (std::uint64_t t = edge; t < edge + bounce; t += 100) seen.insert(keys_of(script.rows_at(t)) == o);
        EXPECT_EQ(seen.size(), 2u) << "made and broken while bouncing, at " << edge;
    }
    for (std::uint64_t t = down + bounce; t < up; t += 1000) ASSERT_EQ(keys_of(script.rows_at(t)), o) << t;
    for (std::uint64_t t = up + bounce; t < 33 * FRAME_T_STATES; t += 1000) ASSERT_TRUE(keys_of(script.rows_at(t)).empty()) << t;
}

TEST(ZxKeys, WhatIsNotAKeyIsRefusedWithItsLine) {
    struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"x O", "line 1: \"x\" is not a frame number"},
        {"1 O\n5 FOO", "line 2: \"FOO\" is not a key (a letter, a digit, or a name such as ENTER)"},
        {"5 CAPS+", "line 1: \"\" is not a key (a letter, a digit, or a name such as ENTER)"},
        {"5 \"abc", "line 1: the text has no closing quote"},
        {"5 \"{\"", "line 1: '{' cannot be typed on the Spectrum's keys"},
        {"5", "line 1: no keys after the frame"},
        {"5 O*x", "line 1: \"O*x\": give the frames to hold the keys, 1 to 9999, after *"},
        {"5 O*0", "line 1: \"O*0\": give the frames to hold the keys, 1 to 9999, after *"},
    };
    for (const auto& c : cases) {
        KeyScript script;
        std::string error;
        EXPECT_FALSE(script.parse(c.script, error)) << c.script;
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace tov::zx
