/*
 * Turns one command-line word into a filled Action, and formats headers and CP866 text for
 * reports. parse_action splits the word at its first colon, then fills the Action itself or passes
 * the rest to a parser for that kind. Files named in the word are read at once and stored as
 * complete images, a 17-byte header followed by 256-byte sectors. Errors travel upwards as
 * returned text, each level putting its own context in front. An empty string means success, and
 * only then is the Action complete.
 */
#include "sim/peer_actions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "host/pure/path_names.h"
#include "host/pure/cp866_string.h"
#include "sim/zx_exchanges.h"

namespace tov::sim {

namespace {

constexpr std::size_t SECTOR = 256;
// Offsets used in this header: name in bytes 0 to 7, type in 8, length word at 11, sector count in
// 14, checksum in 15 and 16.
constexpr std::size_t HEADER = 17;
// The sector count is a single header byte, so it ends at 255, which gives 255 * 256 = 65280 bytes
// of data.
constexpr std::size_t MAX_SECTORS = 255;
constexpr std::size_t MAX_PLAIN = MAX_SECTORS * SECTOR;  // the most data a header can describe
constexpr std::uint64_t MAX_IDLE = 1'000'000'000;

using host::base_name;
using host::to_cp866;

std::string to_utf8(const std::string& cp866) { return utf8(cp866); }

// An empty file gives empty Bytes, which stays distinct from nullopt for a file that cannot be
// opened or fails while being read. Binary mode keeps the bytes free of line-end translation.
std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Separators are dropped before the digits are paired, so they may stand anywhere: "0F-1 2" gives
// 0F 12. No digits or an odd count is refused, so success means at least one byte.
bool parse_hex(const std::string& text, Bytes& out) {
    out.clear();
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '.' || c == '-' || c == '_') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return false;
    // Only hex digits are left by now, so stoul cannot throw, and two digits always fit a byte.
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}


// Stores the sum low byte first, where checksum_holds reads it back. The image needs all 17 header
// bytes, and the other header fields must be final before this runs.
void put_checksum(Bytes& image) {
    std::uint16_t sum = header_checksum(image.data());
    image[15] = static_cast<std::uint8_t>(sum);
    image[16] = static_cast<std::uint8_t>(sum >> 8);
}


// A file is a Hobeta image when its size is that of a header and the sectors
// it promises, and its checksum holds or its name says so (NAME.$T): real
// images often carry a wrong checksum.
bool looks_like_hobeta(const Bytes& file, const std::string& path) {
    // The first test keeps file[14] in bounds and refuses an image without sectors. With file[14]
    // = 2 the size must be exactly 17 + 2 * 256 = 529.
    if (file.size() < HEADER + SECTOR || file.size() != HEADER + std::size_t{file[14]} * SECTOR) return false;
    const std::string name = base_name(path);
    std::size_t dot = name.find_last_of('.');
    // Wants the last dot followed by a dollar sign and one more character: "GAME.$C" has 7
    // characters with its dot at 4, and 4 + 3 = 7.
    bool named = dot != std::string::npos && name.size() == dot + 3 && name[dot + 1] == '$';
    return checksum_holds(file) || named;
}



// One file of a send action: FILE[:NAME[:TYPE]].
std::string parse_outgoing(const std::string& given, OutgoingFile& file) {
    std::string path = given, name, type;
    bool has_name = false, has_type = false;
    if (std::size_t c1 = given.find(':'); c1 != std::string::npos) {
        path = given.substr(0, c1);
        name = given.substr(c1 + 1);
        has_name = true;
        // "a.txt:GAME:B" splits into path, name and type; any later colon stays in the type. The
        // flags keep a part given empty apart from one left out, as only the latter gets a
        // default.
        if (std::size_t c2 = name.find(':'); c2 != std::string::npos) {
            type = name.substr(c2 + 1);
            name = name.substr(0, c2);
            has_type = true;
        }
    }
    if (path.empty()) return "no file named";
    std::optional<Bytes> data = read_file(path);
    if (!data) return path + ": cannot be read";
    // Lengths are tested after the conversion because the header holds CP866 bytes: a Cyrillic
    // letter takes two bytes in UTF-8 but one in CP866.
    std::string cp_name = to_cp866(name), cp_type = to_cp866(type);
    if (cp_name.size() > 8) return path + ": the Spectrum name \"" + name + "\" is longer than 8 characters";
    if (has_type && cp_type.size() != 1) return path + ": the type \"" + type + "\" is not one character";
    file.source = path;

    if (looks_like_hobeta(*data, path)) {
        file.image = *data;
        file.how = "Hobeta image";
        if (!checksum_holds(file.image)) file.how += " (its checksum is wrong)";
        if (has_name || has_type) {
            if (has_name) {
                // Writes all eight name bytes, so a shorter name leaves nothing of the old one:
                // "AB" becomes AB and six blanks.
                for (std::size_t i = 0; i < 8; ++i)
                    file.image[i] = i < cp_name.size() ? static_cast<std::uint8_t>(cp_name[i]) : ' ';
            }
            if (has_type) file.image[8] = static_cast<std::uint8_t>(cp_type[0]);
            // The renamed header needs a new sum. This also replaces a checksum that was wrong
            // before, whereas an image sent without renaming keeps its own.
            put_checksum(file.image);
            file.how = "Hobeta image, renamed";
        }
        return "";
    }
    if (data->size() > MAX_PLAIN)
        return path + ": " + std::to_string(data->size()) + " bytes, more than a Spectrum file holds (" +
               std::to_string(MAX_PLAIN) + ")";
    // By default the name is the file's name before its last dot, and a
    // one-character extension is the type (tov stores plain files as NAME.T).
    const std::string base = base_name(path);
    std::size_t dot = base.find_last_of('.');
    if (!has_name) {
        // A leading dot counts as part of the name, so ".profile" is kept whole instead of giving
        // an empty name. A default name is cut to 8 characters, while one given by the user was
        // refused above if longer.
        cp_name = to_cp866(base.substr(0, dot == 0 ? base.size() : dot));
        if (cp_name.size() > 8) cp_name.resize(8);
    }
    if (!has_type) {
        // "notes.T" gets type T; "notes.txt", "notes" and ".T" get C. The result always has one
        // character, so cp_type[0] below is valid.
        std::string extension = dot == std::string::npos || dot == 0 ? "" : to_cp866(base.substr(dot + 1));
        cp_type = extension.size() == 1 ? extension : "C";
    }
    file.image = make_image(cp_name, cp_type[0], *data);
    file.how = "made header";
    return "";
}

}  // namespace

// The bytes 34 12 give 0x1234. There is no bounds check: the caller must make sure that at + 1
// lies inside the buffer.
std::uint16_t header_word(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Needs an image of at least 17 bytes, since the stored sum is read from bytes 15 and 16.
bool checksum_holds(const Bytes& image) { return header_checksum(image.data()) == header_word(image, 15); }

// Zero takes the plural form: "0 sectors".
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The name, type, length and sectors of a header, for reports.
std::string describe_header(const Bytes& image) {
    // Bytes up to 14 are read without a size test, so the caller must pass a whole header. The
    // name keeps its padding blanks inside the quotes.
    std::string name(image.begin(), image.begin() + 8);
    std::string shown = "\"" + to_utf8(name) + "\" <" + to_utf8(std::string(1, static_cast<char>(image[8]))) +
                        "> " + std::to_string(header_word(image, 11)) + " bytes, " + plural(image[14], "sector", "sectors");
    return shown;
}

std::vector<std::string> text_lines(const Bytes& cp866) {
    std::vector<std::string> lines;
    std::string current;
    // True while bytes have arrived since the last CR. It saves a final line without a CR, yet
    // adds no empty line after a closing one: "A", CR gives one line, CR, CR gives two empty ones,
    // and empty input none.
    bool open = false;
    for (std::uint8_t b : cp866) {
        open = true;
        if (b == 0x0D) {
            lines.push_back(to_utf8(current));
            current.clear();
            open = false;
        } else if (b < 0x20 || b == 0x7F) {
            char item[8];
            std::snprintf(item, sizeof item, "<%02X>", b);
            current += item;
        } else {
            current += static_cast<char>(b);
        }
    }
    if (open) lines.push_back(to_utf8(current));
    return lines;
}

namespace {

// An action's word apart: "send:a.txt" is the name "send", the rest
// "a.txt", and has a rest (which may be empty, as in "send:").
struct ActionWord {
    // A reference to the caller's string, so an ActionWord must not outlive the word it was made
    // from.
    const std::string& word;
    std::string name;
    std::string rest;
    bool has_rest;
};

std::string parse_command(const ActionWord& w, Action& action) {
    // Only the first colon of the rest splits, so in "C:C:\GAMES" the letter is C and the
    // parameter "C:\GAMES" keeps its own colon.
    std::size_t c2 = w.rest.find(':');
    std::string letter = w.rest.substr(0, c2);
    if (!w.has_rest || letter.size() != 1) return w.word + ": give command:LETTER[:PARAMETER], one letter";
    action.kind = Action::Kind::command;
    action.letter = letter[0];
    action.parameter = c2 == std::string::npos ? "" : to_cp866(w.rest.substr(c2 + 1));
    // Three payload bytes go before the parameter: NAK, the letter and a blank.
    if (action.parameter.size() > FRAME_MAX_PAYLOAD - 3) return w.word + ": the parameter is too long for a frame";
    return "";
}

std::string parse_send(const ActionWord& w, Action& action) {
    if (!w.has_rest || w.rest.empty()) return w.word + ": give send:FILE[:NAME[:TYPE]][,FILE...]";
    action.kind = Action::Kind::send;
    std::size_t from = 0;
    // A batch takes at most 255 files; a comma after the 255th leads to the error below the loop.
    // After a trailing comma, from equals the size, so one more round runs and parse_outgoing
    // rejects the empty entry.
    for (std::size_t files = 0; files < 255 && from <= w.rest.size(); ++files) {
        std::size_t comma = w.rest.find(',', from);
        std::string given = w.rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        OutgoingFile file;
        if (std::string e = parse_outgoing(given, file); !e.empty()) return w.word + ": " + e;
        action.files.push_back(std::move(file));
        if (comma == std::string::npos) return "";
        from = comma + 1;
    }
    return w.word + ": too many files for one batch";
}

std::string parse_send_header(const ActionWord& w, Action& action) {
    std::size_t c2 = w.rest.find(':');
    Bytes header;
    // Both accepted lengths include byte 14, the sector count that sizes the body below.
    if (!w.has_rest || !parse_hex(w.rest.substr(0, c2), header) || (header.size() != 15 && header.size() != HEADER))
        return w.word + ": give send-header:HEX[:FILE] with 15 header bytes (the checksum is added) or all 17";
    OutgoingFile file;
    const bool add_checksum = header.size() == 15;
    file.how = add_checksum ? "header as given, checksum added" : "header as given";
    // Grows a 15-byte header to 17 so that put_checksum can write bytes 15 and 16; a full header
    // is left unchanged, even with a wrong sum.
    header.resize(HEADER);
    if (add_checksum) put_checksum(header);
    Bytes body;
    if (c2 != std::string::npos) {
        file.source = w.rest.substr(c2 + 1);
        std::optional<Bytes> data = read_file(file.source);
        if (!data) return w.word + ": " + file.source + ": cannot be read";
        body = *data;
    }
    // The header decides the size, not the file: a count of 2 gives 512 bytes, cutting a longer
    // file and filling a shorter one with zeros. Without a file the whole body is zeros.
    body.resize(std::size_t{header[14]} * SECTOR, 0);
    file.image = header;
    file.image.insert(file.image.end(), body.begin(), body.end());
    action.kind = Action::Kind::send_header;
    action.files.push_back(std::move(file));
    return "";
}

std::string parse_idle(const ActionWord& w, Action& action) {
    char* end = nullptr;
    unsigned long long n = w.has_rest && !w.rest.empty() ? std::strtoull(w.rest.c_str(), &end, 10) : 0;
    // The order matters: end is set only when strtoull ran, so the tests for a missing number must
    // come before *end. A number too big for the type comes back as the largest value and fails
    // the MAX_IDLE test.
    if (!w.has_rest || w.rest.empty() || *end != '\0' || n == 0 || n > MAX_IDLE)
        return w.word + ": give idle:N, 1 to " + std::to_string(MAX_IDLE) + " port operations";
    action.kind = Action::Kind::idle;
    action.port_ops = n;
    return "";
}

}  // namespace

// The Action is reset first, so nothing of an earlier parse remains. After an error it may be
// partly filled and must not be run.
std::string parse_action(const std::string& word, Action& action) {
    action = Action{};
    action.word = word;
    const std::size_t colon = word.find(':');
    const ActionWord w{word, word.substr(0, colon), colon == std::string::npos ? "" : word.substr(colon + 1),
                       colon != std::string::npos};
    // Tests for the colon, not for text after it, so "quit:" is refused as well.
    auto no_argument = [&](Action::Kind kind) -> std::string {
        if (w.has_rest) return word + ": " + w.name + " takes no argument";
        action.kind = kind;
        return "";
    };

    if (w.name == "version") return no_argument(Action::Kind::version);
    if (w.name == "status") return no_argument(Action::Kind::status);
    if (w.name == "catalogue") return no_argument(Action::Kind::catalogue);
    if (w.name == "quit") return no_argument(Action::Kind::quit);
    if (w.name == "command") return parse_command(w, action);
    if (w.name == "fetch") {
        if (!w.has_rest || w.rest.empty()) return word + ": give fetch:MASK";
        action.kind = Action::Kind::fetch;
        action.parameter = to_cp866(w.rest);
        if (action.parameter.size() > FRAME_MAX_PAYLOAD - 3) return word + ": the mask is too long for a frame";
        return "";
    }
    if (w.name == "send") return parse_send(w, action);
    if (w.name == "send-header") return parse_send_header(w, action);
    if (w.name == "frame") {
        // The bytes go straight into action.payload. parse_hex refuses an empty list, so only the
        // upper limit needs a test here.
        if (!w.has_rest || !parse_hex(w.rest, action.payload) || action.payload.size() > FRAME_MAX_PAYLOAD)
            return word + ": give frame:HEX, 1 to 261 bytes";
        action.kind = Action::Kind::frame;
        return "";
    }
    if (w.name == "idle") return parse_idle(w, action);
    return word + ": unknown action (see --help)";
}

// A raw string: its line breaks and leading blanks are part of the text. The limits in it are
// typed out, so they must be changed by hand along with the checks above.
const char* const ACTIONS_HELP = R"(Actions, run in the order given; each prints one line saying what happened:
  version              ask for tov's version text (SI) and print it
  status               remote I: print the status text
  command:L[:PARAM]    any remote command frame [NAK, L, blank, PARAM], then
                       what that command brings: B, I and U print the texts,
                       D and O receive the batch (as catalogue and fetch do),
                       Z answers the drive change, S is quit; for H, E, C and
                       the others tov answers nothing. tov cuts PARAM at its
                       first blank. Examples: command:H:0  command:E:1
                       command:C:C:\GAMES  command:U:ls  command:B:hello
  send:FILE[:NAME[:TYPE]][,FILE...]
                       send PC files to tov as one batch of Spectrum files. A
                       Hobeta image (NAME.$T, or any file with a valid header
                       and the size it promises) goes as it stands, unless NAME
                       or TYPE rename it; other files get a made header: NAME
                       defaults to the file's name before its last dot (at most
                       8 characters), TYPE to a one-character extension or C.
  send-header:HEX[:FILE]
                       send one file whose header is HEX: 15 bytes (the
                       checksum is added) or all 17 (a broken checksum stays),
                       followed by FILE's bytes (or zeros) cut or padded to the
                       header's sectors. A refusal by tov counts as an answer.
  fetch:MASK           remote O: receive the files that match the DOS mask and
                       store each in --out as a Hobeta image NAME.$T; when
                       tov sends none (the mask matched nothing), say so
                       after a short wait and go on
  catalogue            remote D: receive PC-CAT, store it in --out as
                       PC-CAT.$C and print its lines
  frame:HEX            send any frame (1 to 261 bytes) and print what tov
                       answers, if anything
  idle:N               keep the lines low for N port operations
  quit                 remote S: tov ends, with exit status 0
Texts are shown in UTF-8; a CR ends a line, other control bytes show as <XX>.
)";


}  // namespace tov::sim
