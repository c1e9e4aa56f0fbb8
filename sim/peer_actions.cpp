#include "sim/peer_actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "host/drives/path_names.h"
#include "host/text/cp866_string.h"
#include "sim/zx_exchanges.h"

namespace tov::sim {

namespace {

constexpr std::size_t SECTOR = 256;
constexpr std::size_t HEADER = 17;
constexpr std::size_t MAX_SECTORS = 255;
constexpr std::size_t MAX_PLAIN = MAX_SECTORS * SECTOR;  // the most data a header can describe
constexpr std::size_t MAX_HOBETA = HEADER + MAX_PLAIN;

// Waits, in port operations of the cable. tov polls the line between
// handlers, so it takes a frame that the Spectrum starts at once; the longest
// wait of its own is the draining of the line (some 1.4 million operations)
// before it announces a batch or a drive change.
constexpr std::uint64_t REQUEST_WAIT = 2'000'000;  // for tov to take a frame the peer starts
constexpr std::uint64_t ANSWER_WAIT = 2'000'000;   // for the text that answers a request
constexpr std::uint64_t BATCH_WAIT = 2'000'000;    // for a batch or a command frame from tov
// Silence after which tov has nothing more to say: the codes it sends when it
// breaks an exchange off come back to back, and once it is back in its main
// loop it polls 100 busy turns (9,000 operations) before it rests, where every
// operation takes the better part of a millisecond. The Spectrum stops
// listening within those turns.
constexpr std::uint64_t SETTLE_WAIT = 8'000;
constexpr std::uint64_t QUIT_WAIT = 3'000'000;     // for tov to end after the S command
// After the drive change tov drains the line: 15,000 receive attempts of 30
// listen polls (3 port operations each) on a quiet line, from the end of the
// last code it sent. A request raised during them is taken and dropped; one
// raised in the 100 busy turns of the main loop that follow (90 operations
// each, before the loop begins to rest) is served at once. So the Spectrum
// waits to a little past the drain, and not into tov's rest, where each
// operation takes the better part of a millisecond.
constexpr std::uint64_t DRAIN_OPS = 15'000ull * 30 * 3;
constexpr std::uint64_t DRAIN_MARGIN = 3'000;
constexpr std::uint64_t MAX_IDLE = 1'000'000'000;
constexpr int SETTLE_FRAMES = 64;                  // frames taken off the line at most while settling
constexpr int DRIVE_FRAMES = 16;                   // frames looked at for tov's drive command
constexpr std::size_t STORE_NAME_TRIES = 100;

using host::base_name;
using host::to_cp866;

std::string to_utf8(const std::string& cp866) { return utf8(cp866); }

std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool parse_hex(const std::string& text, Bytes& out) {
    out.clear();
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '.' || c == '-' || c == '_') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

std::uint16_t word_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

void put_checksum(Bytes& image) {
    std::uint16_t sum = header_checksum(image.data());
    image[15] = static_cast<std::uint8_t>(sum);
    image[16] = static_cast<std::uint8_t>(sum >> 8);
}

bool checksum_holds(const Bytes& image) { return header_checksum(image.data()) == word_at(image, 15); }

// A file is a Hobeta image when its size is that of a header and the sectors
// it promises, and its checksum holds or its name says so (NAME.$T): real
// images often carry a wrong checksum.
bool looks_like_hobeta(const Bytes& file, const std::string& path) {
    if (file.size() < HEADER + SECTOR || file.size() != HEADER + std::size_t{file[14]} * SECTOR) return false;
    const std::string name = base_name(path);
    std::size_t dot = name.find_last_of('.');
    bool named = dot != std::string::npos && name.size() == dot + 3 && name[dot + 1] == '$';
    return checksum_holds(file) || named;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The name, type, length and sectors of a header, for reports.
std::string describe_header(const Bytes& image) {
    std::string name(image.begin(), image.begin() + 8);
    std::string shown = "\"" + to_utf8(name) + "\" <" + to_utf8(std::string(1, static_cast<char>(image[8]))) +
                        "> " + std::to_string(word_at(image, 11)) + " bytes, " + plural(image[14], "sector", "sectors");
    return shown;
}

// One file of a send action: FILE[:NAME[:TYPE]].
std::string parse_outgoing(const std::string& spec, OutgoingFile& file) {
    std::string path = spec, name, type;
    bool has_name = false, has_type = false;
    if (std::size_t c1 = spec.find(':'); c1 != std::string::npos) {
        path = spec.substr(0, c1);
        name = spec.substr(c1 + 1);
        has_name = true;
        if (std::size_t c2 = name.find(':'); c2 != std::string::npos) {
            type = name.substr(c2 + 1);
            name = name.substr(0, c2);
            has_type = true;
        }
    }
    if (path.empty()) return "no file named";
    std::optional<Bytes> data = read_file(path);
    if (!data) return path + ": cannot be read";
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
                for (std::size_t i = 0; i < 8; ++i)
                    file.image[i] = i < cp_name.size() ? static_cast<std::uint8_t>(cp_name[i]) : ' ';
            }
            if (has_type) file.image[8] = static_cast<std::uint8_t>(cp_type[0]);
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
        cp_name = to_cp866(base.substr(0, dot == 0 ? base.size() : dot));
        if (cp_name.size() > 8) cp_name.resize(8);
    }
    if (!has_type) {
        std::string extension = dot == std::string::npos || dot == 0 ? "" : to_cp866(base.substr(dot + 1));
        cp_type = extension.size() == 1 ? extension : "C";
    }
    file.image = make_image(cp_name, cp_type[0], *data);
    file.how = "made header";
    return "";
}

bool is_code(const std::optional<Bytes>& f, std::uint8_t code) { return f && f->size() == 1 && (*f)[0] == code; }

std::string frames_text(const std::vector<Bytes>& frames) {
    // Runs of the same one-byte code are shown once with their count.
    std::string out;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t j = i;
        while (j < frames.size() && frames[j] == frames[i]) ++j;
        if (!out.empty()) out += ", ";
        out += "[" + hex(frames[i]) + "]";
        if (j - i > 1) out += " x" + std::to_string(j - i);
        i = j;
    }
    return out;
}

}  // namespace

std::vector<std::string> text_lines(const Bytes& cp866) {
    std::vector<std::string> lines;
    std::string current;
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

std::string parse_action(const std::string& word, Action& action) {
    action = Action{};
    action.word = word;
    const std::size_t colon = word.find(':');
    const std::string name = word.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : word.substr(colon + 1);
    const bool has_rest = colon != std::string::npos;
    auto no_argument = [&](Action::Kind kind) -> std::string {
        if (has_rest) return word + ": " + name + " takes no argument";
        action.kind = kind;
        return "";
    };

    if (name == "version") return no_argument(Action::Kind::version);
    if (name == "status") return no_argument(Action::Kind::status);
    if (name == "catalogue") return no_argument(Action::Kind::catalogue);
    if (name == "quit") return no_argument(Action::Kind::quit);
    if (name == "command") {
        std::size_t c2 = rest.find(':');
        std::string letter = rest.substr(0, c2);
        if (!has_rest || letter.size() != 1) return word + ": give command:LETTER[:PARAMETER], one letter";
        action.kind = Action::Kind::command;
        action.letter = letter[0];
        action.parameter = c2 == std::string::npos ? "" : to_cp866(rest.substr(c2 + 1));
        if (action.parameter.size() > FRAME_MAX_PAYLOAD - 3) return word + ": the parameter is too long for a frame";
        return "";
    }
    if (name == "fetch") {
        if (!has_rest || rest.empty()) return word + ": give fetch:MASK";
        action.kind = Action::Kind::fetch;
        action.parameter = to_cp866(rest);
        if (action.parameter.size() > FRAME_MAX_PAYLOAD - 3) return word + ": the mask is too long for a frame";
        return "";
    }
    if (name == "send") {
        if (!has_rest || rest.empty()) return word + ": give send:FILE[:NAME[:TYPE]][,FILE...]";
        action.kind = Action::Kind::send;
        std::size_t from = 0;
        for (std::size_t files = 0; files < 255 && from <= rest.size(); ++files) {
            std::size_t comma = rest.find(',', from);
            std::string spec = rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            OutgoingFile file;
            if (std::string e = parse_outgoing(spec, file); !e.empty()) return word + ": " + e;
            action.files.push_back(std::move(file));
            if (comma == std::string::npos) return "";
            from = comma + 1;
        }
        return word + ": too many files for one batch";
    }
    if (name == "send-header") {
        std::size_t c2 = rest.find(':');
        Bytes header;
        if (!has_rest || !parse_hex(rest.substr(0, c2), header) || (header.size() != 15 && header.size() != HEADER))
            return word + ": give send-header:HEX[:FILE] with 15 header bytes (the checksum is added) or all 17";
        OutgoingFile file;
        const bool add_checksum = header.size() == 15;
        file.how = add_checksum ? "header as given, checksum added" : "header as given";
        header.resize(HEADER);
        if (add_checksum) put_checksum(header);
        Bytes body;
        if (c2 != std::string::npos) {
            file.source = rest.substr(c2 + 1);
            std::optional<Bytes> data = read_file(file.source);
            if (!data) return word + ": " + file.source + ": cannot be read";
            body = *data;
        }
        body.resize(std::size_t{header[14]} * SECTOR, 0);
        file.image = header;
        file.image.insert(file.image.end(), body.begin(), body.end());
        action.kind = Action::Kind::send_header;
        action.files.push_back(std::move(file));
        return "";
    }
    if (name == "frame") {
        if (!has_rest || !parse_hex(rest, action.payload) || action.payload.size() > FRAME_MAX_PAYLOAD)
            return word + ": give frame:HEX, 1 to 261 bytes";
        action.kind = Action::Kind::frame;
        return "";
    }
    if (name == "idle") {
        char* end = nullptr;
        unsigned long long n = has_rest && !rest.empty() ? std::strtoull(rest.c_str(), &end, 10) : 0;
        if (!has_rest || rest.empty() || *end != '\0' || n == 0 || n > MAX_IDLE)
            return word + ": give idle:N, 1 to " + std::to_string(MAX_IDLE) + " port operations";
        action.kind = Action::Kind::idle;
        action.port_ops = n;
        return "";
    }
    return word + ": unknown action (see --help)";
}

// ------------------------------------------------------------------ session

SpectrumSession::SpectrumSession(std::vector<Action> actions, std::string out_dir, std::FILE* report)
    : actions_(std::move(actions)), out_dir_(std::move(out_dir)), report_(report) {}

void SpectrumSession::line(const std::string& text) {
    std::fputs(text.c_str(), report_);
    std::fputc('\n', report_);
    std::fflush(report_);
}

void SpectrumSession::ok(const Action& action, const std::string& text) { line(action.word + ": " + text); }

bool SpectrumSession::fail(const Action& action, const std::string& text) {
    line(action.word + ": failed: " + text);
    return false;
}

void SpectrumSession::run(Peer& peer) {
    running_ = true;
    for (current_ = 0; current_ < actions_.size(); ++current_) {
        if (!run_one(peer, actions_[current_])) {
            failed_ = true;
            break;
        }
        ++succeeded_;
    }
    if (failed_ && current_ + 1 < actions_.size()) {
        std::string skipped;
        for (std::size_t i = current_ + 1; i < actions_.size(); ++i) skipped += " " + actions_[i].word;
        line("not run:" + skipped);
    }
    running_ = false;
}

void SpectrumSession::session_ended(const std::string& why, bool last_frame_taken) {
    if (!running_) return;
    running_ = false;
    const Action& action = actions_[current_];
    if (quitting_ && last_frame_taken) {
        ok(action, "tov ended the session");
        ++succeeded_;
        return;
    }
    fail(action, why);
    for (const std::string& file : stored_) line("    " + file + " (stored before the end)");
    failed_ = true;
    if (current_ + 1 < actions_.size()) {
        std::string skipped;
        for (std::size_t i = current_ + 1; i < actions_.size(); ++i) skipped += " " + actions_[i].word;
        line("not run:" + skipped);
    }
}

bool SpectrumSession::run_one(Peer& peer, const Action& action) {
    switch (action.kind) {
        case Action::Kind::version:
            if (!peer.send_code(P_SI, REQUEST_WAIT)) return fail(action, "tov did not take the SI request");
            return do_text_answer(peer, action, "version text");
        case Action::Kind::status:
            if (!remote_command(peer, 'I', "")) return fail(action, "tov did not take the command frame");
            return do_text_answer(peer, action, "status text");
        case Action::Kind::command:
            quitting_ = std::toupper(static_cast<unsigned char>(action.letter)) == 'S';
            if (!remote_command(peer, action.letter, action.parameter))
                return fail(action, "tov did not take the command frame");
            return follow_command(peer, action, static_cast<char>(std::toupper(static_cast<unsigned char>(action.letter))));
        case Action::Kind::send:
        case Action::Kind::send_header:
            return do_send(peer, action);
        case Action::Kind::fetch:
            if (!remote_command(peer, 'O', action.parameter)) return fail(action, "tov did not take the command frame");
            return do_batch(peer, action, false);
        case Action::Kind::catalogue:
            if (!remote_command(peer, 'D', "")) return fail(action, "tov did not take the command frame");
            return do_batch(peer, action, true);
        case Action::Kind::frame:
            return do_frame(peer, action);
        case Action::Kind::idle:
            peer.idle(action.port_ops);
            ok(action, "lines low for " + std::to_string(action.port_ops) + " port operations");
            return true;
        case Action::Kind::quit:
            // tov may end as soon as it has the frame, before the peer sees
            // that the last bit was taken.
            quitting_ = true;
            if (!remote_command(peer, 'S', "")) return fail(action, "tov did not take the command frame");
            return do_quit(peer, action);
    }
    return fail(action, "unknown action");
}

// What follows a remote command frame, by its letter as tov folds it.
bool SpectrumSession::follow_command(Peer& peer, const Action& action, char letter) {
    switch (letter) {
        case 'B':
            return do_text_answer(peer, action, "string");
        case 'I':
            return do_text_answer(peer, action, "status text");
        case 'U': {
            std::optional<std::string> start = receive_text(peer, ANSWER_WAIT);
            if (!start) return fail(action, "no text came when the command should start");
            // The command runs on the PC now; its end comes when it has finished.
            std::optional<std::string> end = receive_text(peer, ANSWER_WAIT);
            if (!end) return fail(action, "no text came at the end of the command");
            std::vector<std::string> lines = text_lines(Bytes(start->begin(), start->end()));
            std::vector<std::string> more = text_lines(Bytes(end->begin(), end->end()));
            lines.insert(lines.end(), more.begin(), more.end());
            std::string shown;
            for (const std::string& l : lines)
                if (!l.empty()) shown += (shown.empty() ? "" : ", ") + l;
            ok(action, "tov ran the command: " + shown);
            return true;
        }
        case 'D':
            return do_batch(peer, action, true);
        case 'O':
            return do_batch(peer, action, false);
        case 'Z':
            return do_drive(peer, action);
        case 'S':
            return do_quit(peer, action);
        default:
            ok(action, "sent [" + hex(Bytes{P_NAK, static_cast<std::uint8_t>(action.letter), P_BLANK}) +
                           (action.parameter.empty() ? "" : " " + hex(Bytes(action.parameter.begin(), action.parameter.end()))) +
                           "]; tov answers nothing to it");
            return true;
    }
}

bool SpectrumSession::do_text_answer(Peer& peer, const Action& action, const std::string& what) {
    std::optional<std::string> text = receive_text(peer, ANSWER_WAIT);
    if (!text) return fail(action, "no " + what + " came");
    const Bytes bytes(text->begin(), text->end());
    std::vector<std::string> lines = text_lines(bytes);
    ok(action, what + ", " + std::to_string(bytes.size()) + " bytes, " + plural(lines.size(), "line", "lines"));
    for (const std::string& l : lines) line("    " + l);
    return true;
}

bool SpectrumSession::do_send(Peer& peer, const Action& action) {
    std::vector<Bytes> images;
    for (const OutgoingFile& f : action.files) images.push_back(f.image);
    SendOutcome out = send_files(peer, images);
    std::string settled;
    if (!out.failure.empty()) settled = settle(peer);
    // A header sent to see what tov makes of it: a refusal is an answer too.
    const bool refused = out.broken_by == Bytes{P_CAN};
    const bool good = out.failure.empty() || (action.kind == Action::Kind::send_header && refused);
    std::string head = plural(static_cast<std::size_t>(out.stored), "file", "files") + " stored by tov";
    if (!out.failure.empty()) head += "; " + (refused ? std::string("tov refused file ") + std::to_string(out.stored + 1) + " with CAN" : out.failure);
    if (!settled.empty()) head += "; then it sent " + settled;
    if (good) {
        ok(action, head);
    } else {
        fail(action, head);
    }
    for (std::size_t i = 0; i < action.files.size(); ++i) {
        const OutgoingFile& f = action.files[i];
        std::string state = static_cast<int>(i) < out.stored ? "stored" : static_cast<int>(i) == out.stored && !out.failure.empty() ? "not stored" : "not sent";
        line("    " + (f.source.empty() ? std::string("(no file)") : f.source) + ": " + describe_header(f.image) + ", " +
             f.how + ": " + state);
    }
    return good;
}

bool SpectrumSession::do_batch(Peer& peer, const Action& action, bool catalogue) {
    std::vector<std::string> stored;
    stored_.clear();
    FetchOutcome out = receive_batch(peer, BATCH_WAIT, [&](const Bytes& image) {
        stored.push_back(store(image));
        stored_.push_back(describe_header(image) + " -> " + stored.back());
    });
    stored_.clear();
    if (out.announced < 0) {
        return fail(action, catalogue ? "no catalogue came"
                                      : "no files came (tov sends nothing when no file matches the mask)");
    }
    std::string settled;
    if (!out.failure.empty()) settled = settle(peer);
    std::string head = plural(out.images.size(), "file", "files") + " received of " + std::to_string(out.announced) + " announced";
    if (!out.failure.empty()) head += "; " + out.failure + (settled.empty() ? "" : ", then it sent " + settled);
    if (out.failure.empty()) {
        ok(action, head);
    } else {
        fail(action, head);
    }
    for (std::size_t i = 0; i < out.images.size(); ++i) {
        const Bytes& image = out.images[i];
        line("    " + describe_header(image) + (checksum_holds(image) ? "" : ", checksum WRONG") + " -> " + stored[i]);
        if (catalogue) {
            std::size_t length = std::min<std::size_t>(word_at(image, 11), image.size() - HEADER);
            for (const std::string& l : text_lines(Bytes(image.begin() + HEADER, image.begin() + HEADER + length)))
                line("      " + l);
        }
    }
    return out.failure.empty() && (!catalogue || out.images.size() == 1);
}

bool SpectrumSession::do_drive(Peer& peer, const Action& action) {
    // tov sends [ESC, 'K', d, d, 0]; it takes SYN, asks once for a block with
    // 'C' and then breaks off with CAN codes. This Spectrum answers the 'C'
    // with a blank: it has nothing to send.
    std::optional<Bytes> command;
    for (int i = 0; i < DRIVE_FRAMES && !command; ++i) {
        std::optional<Bytes> f = peer.receive(BATCH_WAIT);
        if (!f) break;
        if (f->size() == 5 && (*f)[0] == P_ESC && (*f)[1] == 'K') command = f;
    }
    if (!command) return fail(action, "no drive command came");
    peer.send_code(P_SYN, REQUEST_WAIT);
    std::optional<Bytes> ask = peer.receive(ANSWER_WAIT);
    if (is_code(ask, P_C)) peer.send_code(P_BLANK, REQUEST_WAIT);
    std::uint64_t last_frame_end = peer.now();
    std::string settled = settle(peer, &last_frame_end);
    // tov ends the exchange by draining the line: a request sent now would be
    // taken and dropped, so the Spectrum keeps quiet until that is over.
    const std::uint64_t drained = last_frame_end + DRAIN_OPS + DRAIN_MARGIN;
    if (peer.now() < drained) peer.idle(drained - peer.now());
    ok(action, "tov asked for drive " + std::to_string((*command)[2]) + " with [" + hex(*command) + "]; answered SYN" +
                   (is_code(ask, P_C) ? ", and a blank to its 'C'" : "") + (settled.empty() ? "" : "; then it sent " + settled));
    return true;
}

bool SpectrumSession::do_frame(Peer& peer, const Action& action) {
    if (!peer.send(action.payload, REQUEST_WAIT)) return fail(action, "tov did not take the frame");
    std::string settled = settle(peer);
    ok(action, "sent [" + hex(action.payload) + "]; " + (settled.empty() ? "tov answered nothing" : "tov answered " + settled));
    return true;
}

bool SpectrumSession::do_quit(Peer& peer, const Action& action) {
    // tov ends now: the cable closes while this wait runs, and the session
    // reports the end. A wait that runs out means tov went on serving.
    peer.idle(QUIT_WAIT);
    quitting_ = false;
    return fail(action, "tov went on serving after the S command");
}

std::string SpectrumSession::settle(Peer& peer, std::uint64_t* last_frame_end) {
    std::vector<Bytes> frames;
    for (int i = 0; i < SETTLE_FRAMES; ++i) {
        std::optional<Bytes> f = peer.receive(SETTLE_WAIT);
        if (!f) break;
        frames.push_back(*f);
        if (last_frame_end != nullptr) *last_frame_end = peer.now();
    }
    return frames_text(frames);
}

std::string SpectrumSession::store(const Bytes& image) {
    // NAME.$T after the header, trailing blanks cut; characters that a Linux
    // name cannot hold become '_'.
    std::string name(image.begin(), image.begin() + 8);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string base;
    for (char c : to_utf8(name)) base += (c == '/' || (static_cast<unsigned char>(c) < 0x20)) ? '_' : c;
    if (base.empty() || base == "." || base == "..") base = "_" + base;
    std::string type = to_utf8(std::string(1, static_cast<char>(image[8])));
    if (type == "/" || static_cast<unsigned char>(type[0]) < 0x20) type = "_";
    for (std::size_t n = 1; n <= STORE_NAME_TRIES; ++n) {
        std::string file = base + (n == 1 ? "" : "-" + std::to_string(n)) + ".$" + type;
        std::string path = out_dir_.empty() ? file : out_dir_ + "/" + file;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) continue;
        std::ofstream outfile(path, std::ios::binary);
        outfile.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        outfile.close();
        return outfile ? path : path + " (could not be written)";
    }
    return "(not stored: " + base + ".$" + type + " and its variants are taken)";
}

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
                       store each in --out as a Hobeta image NAME.$T
  catalogue            remote D: receive PC-CAT, store it in --out as
                       PC-CAT.$C and print its lines
  frame:HEX            send any frame (1 to 261 bytes) and print what tov
                       answers, if anything
  idle:N               keep the lines low for N port operations
  quit                 remote S: tov ends, with exit status 0
Texts are shown in UTF-8; a CR ends a line, other control bytes show as <XX>.
)";

}  // namespace tov::sim
