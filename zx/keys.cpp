/*
 * Turns a key script into a list of presses in order of time, and tells which keys are down at a
 * given T-state. parse() takes the frame number off each line, and line_items() hands the rest to
 * text_item() or key_item(), which make half-row bit masks with a hold time. parse() then lays
 * these end to end in frames. rows_at() finds the press around a time and works out its bounce
 * from that time alone, so a machine that goes back and runs again reads the same keys.
 */
#include "zx/keys.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace tov::zx {

const char* const KEYS_HELP = R"(
The key script (--keys): one line "FRAME KEYS" for each thing to press; from
that frame on (a frame is 69,888 T-states) each item is held for 3 frames and
let go for 3. An item is a key (O, 5, ENTER, SPACE, CAPS, SYMBOL, BREAK,
DELETE, EDIT, LEFT, DOWN, UP, RIGHT), keys held together (CAPS+5), either
with *N to hold it N frames (SPACE*50), or "TEXT" typed as on the Spectrum
(a capital with CAPS SHIFT, symbols with SYMBOL SHIFT). Keys bounce for
--bounce milliseconds when pressed and let go. Example:
  50 O
  60 "*.$C"
  70 ENTER
)";

namespace {

// The string's index is the row and the character's place in it is the bit. '#' and '$' hold the
// places of CAPS SHIFT and SYMBOL SHIFT, which no character stands for, and '\n' is Enter.
constexpr const char* MATRIX[8] = {"#ZXCV", "ASDFG", "QWERT", "12345", "09876", "POIUY", "\nLKJH", " $MNB"};
constexpr Key CAPS_KEY{0, 0};
constexpr Key SYMBOL_KEY{7, 1};
constexpr Key ENTER_KEY{6, 0};
constexpr Key SPACE_KEY{7, 0};
// The symbols of the red legends and the keys that carry them.
constexpr const char* SYMBOLS = "!1@2#3$4%5&6'7(8)9_0<R>T;O\"P=L+K-J^H:Z?C/V*B,N.M";

using Rows = std::array<std::uint8_t, 8>;

// Adds to the rows without clearing them, so calls in turn build up keys held together.
void press(Rows& rows, Key key) { rows[key.row] = static_cast<std::uint8_t>(rows[key.row] | 1u << key.bit); }

// The key that carries a letter, digit, space or Enter.
bool key_of(char c, Key& key) {
    // The cast matters: std::toupper is undefined for a negative char.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 'q' becomes 'Q' and is found at row 2, bit 0. A '#' or '$' matches nothing here, or it would
    // press a shift key.
    for (std::uint8_t row = 0; row < 8; ++row)
        for (std::uint8_t bit = 0; bit < 5; ++bit)
            if (MATRIX[row][bit] == upper && upper != '#' && upper != '$') {
                key = {row, bit};
                return true;
            }
    return false;
}

// One character of a typed text.
bool typed(char c, Rows& rows) {
    Key key{};
    if (std::isupper(static_cast<unsigned char>(c))) {
        press(rows, CAPS_KEY);
        // The key is pressed only when key_of() finds it. On failure CAPS SHIFT stays set in rows,
        // which text_item() then drops.
        return key_of(c, key) && (press(rows, key), true);
    }
    if (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == ' ')
        return key_of(c, key) && (press(rows, key), true);
    // SYMBOLS is read in pairs, the symbol and then its key: '!' is followed by '1', so it gives
    // SYMBOL SHIFT with 1.
    for (const char* s = SYMBOLS; *s != '\0'; s += 2) {
        if (*s == c && key_of(s[1], key)) {
            press(rows, SYMBOL_KEY);
            press(rows, key);
            return true;
        }
    }
    return false;
}

// A key's name in the script; `caps` adds CAPS SHIFT to the key, as DELETE is CAPS SHIFT with 0 at
// row 4, bit 0.
struct Named {
    const char* name;
    Key key;
    bool caps;
};
constexpr Named NAMED[] = {
    {"ENTER", ENTER_KEY, false}, {"SPACE", SPACE_KEY, false}, {"CAPS", CAPS_KEY, false},
    {"SYMBOL", SYMBOL_KEY, false}, {"BREAK", SPACE_KEY, true}, {"DELETE", {4, 0}, true},
    {"EDIT", {3, 0}, true},       {"LEFT", {3, 4}, true},      {"DOWN", {4, 4}, true},
    {"UP", {4, 3}, true},         {"RIGHT", {4, 2}, true},
};

// One key of an item: a name, a letter or a digit.
bool named_key(const std::string& word, Rows& rows) {
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Named& n : NAMED) {
        if (upper != n.name) continue;
        if (n.caps) press(rows, CAPS_KEY);
        press(rows, n.key);
        return true;
    }
    Key key{};
    // isalnum keeps out the space and the newline, which key_of() would accept; those keys go by
    // name.
    if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0])) && key_of(word[0], key)) {
        press(rows, key);
        return true;
    }
    return false;
}

using Items = std::vector<std::pair<Rows, std::uint64_t>>;  // the keys, how many frames held

// The quoted text from line[at] (its opening quote) into items; `at` goes
// past its closing quote. "" or what is wrong.
std::string text_item(const std::string& line, std::size_t& at, Items& items) {
    std::size_t i = at + 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
        // The character after a backslash is taken as it is, so \" types a quote and does not end
        // the text.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        Rows rows{};
        if (!typed(line[i], rows)) return "'" + std::string(1, line[i]) + "' cannot be typed on the Spectrum's keys";
        // Each character is an item of its own, so parse() puts a gap between two characters, even
        // when they are the same.
        items.emplace_back(rows, HOLD_FRAMES);
    }
    if (i >= line.size()) return "the text has no closing quote";
    at = i + 1;
    return "";
}

// The item `item` (keys joined by +, perhaps *N) into items. "" or what is wrong.
std::string key_item(std::string item, Items& items) {
    std::uint64_t hold = HOLD_FRAMES;
    // An item that begins with * is left whole, and named_key() turns it down.
    if (const std::size_t star = item.find('*'); star != std::string::npos && star > 0) {
        const std::string frames = item.substr(star + 1);
        // The digits and the length are checked before std::stoull runs, so it cannot throw on
        // them.
        if (frames.empty() || frames.size() > 4 || frames.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(frames) == 0)
            return "\"" + item + "\": give the frames to hold the keys, 1 to 9999, after *";
        hold = std::stoull(frames);
        item.erase(star);
    }
    Rows rows{};
    for (std::size_t from = 0;;) {
        const std::size_t plus = item.find('+', from);
        const std::string word = item.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
        // An empty word, as after the plus in "CAPS+", is no key and ends here too.
        if (!named_key(word, rows)) return "\"" + word + "\" is not a key (a letter, a digit, or a name such as ENTER)";
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    items.emplace_back(rows, hold);
    return "";
}

// The items of `line` from `at` on. "" or what is wrong.
std::string line_items(const std::string& line, std::size_t at, Items& items) {
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
        if (line[at] == '"') {
            if (std::string e = text_item(line, at, items); !e.empty()) return e;
            // `at` is now just past the closing quote, so the next item may follow without a
            // blank.
            continue;
        }
        const std::size_t end = line.find_first_of(" \t\r", at);
        if (std::string e = key_item(line.substr(at, end == std::string::npos ? std::string::npos : end - at), items);
            !e.empty())
            return e;
        at = end == std::string::npos ? line.size() : end;
    }
    // A line whose only item is an empty text ends here as well, since "" adds no item.
    return items.empty() ? "no keys after the frame" : "";
}

}  // namespace

// Replaces the presses of an earlier script. After a failure presses_ holds those of the lines
// before the bad one.
bool KeyScript::parse(const std::string& text, std::string& error) {
    presses_.clear();
    std::istringstream lines(text);
    std::string line;
    std::uint64_t next_free = 0;  // the frame from which the next item may go
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        std::size_t at = line.find_first_not_of(" \t\r");
        if (at == std::string::npos || line[at] == '#') continue;
        const std::size_t end = line.find_first_of(" \t", at);
        const std::string frame_text = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // At most nine digits, so std::stoull cannot overflow.
        if (frame_text.find_first_not_of("0123456789") != std::string::npos || frame_text.size() > 9) {
            error = where + "\"" + frame_text + "\" is not a frame number";
            return false;
        }
        // After "10 A B", A is held from frame 10 to 13 and B from 16 to 19, and next_free is 22.
        // A line "15 C" therefore starts at 22.
        std::uint64_t frame = std::max<std::uint64_t>(std::stoull(frame_text), next_free);
        Items items;
        if (std::string e = line_items(line, end == std::string::npos ? line.size() : end, items); !e.empty()) {
            error = where + e;
            return false;
        }
        for (const auto& [rows, hold] : items) {
            presses_.push_back({frame * FRAME_T_STATES, (frame + hold) * FRAME_T_STATES, rows});
            frame += hold + GAP_FRAMES;
        }
        next_free = frame;
    }
    return true;
}

std::array<std::uint8_t, 8> KeyScript::rows_at(std::uint64_t t_states) const {
    // The presses lie in order and never overlap.
    auto after = std::upper_bound(presses_.begin(), presses_.end(), t_states,
                                  [](std::uint64_t t, const Press& p) { return t < p.from; });
    // The time lies before the first press, or there are no presses.
    if (after == presses_.begin()) return {};
    const Press& p = *(after - 1);
    const bool down = t_states < p.to;
    const std::uint64_t edge = down ? p.from : p.to;
    // The edge is the latest press or release, so each bounces for its own time. Without bounce
    // this returns at once.
    if (t_states - edge >= bounce_) return down ? p.rows : Rows{};
    // Bouncing: contacts made and broken at random.
    std::uint64_t z = (t_states - edge) / BOUNCE_STEP * 0x9E3779B97F4A7C15ULL ^ edge;
    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ULL;
    // One bit, drawn from the edge and the step number, decides for the whole item, so keys held
    // together bounce together. A time 1500 T-states after the edge is in step 2, and so is every
    // other time from 1400 to 2099.
    return (z >> 40 & 1) ? p.rows : Rows{};
}

}  // namespace tov::zx
