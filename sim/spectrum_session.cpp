#include "sim/spectrum_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "sim/zx_exchanges.h"

namespace tov::sim {

namespace {

constexpr std::size_t HEADER = 17;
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
constexpr int SETTLE_FRAMES = 64;                  // frames taken off the line at most while settling
constexpr int DRIVE_FRAMES = 16;                   // frames looked at for tov's drive command
constexpr std::size_t STORE_NAME_TRIES = 100;

std::string to_utf8(const std::string& cp866) { return utf8(cp866); }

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
    auto keep = [&](const Bytes& image) {
        stored.push_back(store(image));
        stored_.push_back(describe_header(image) + " -> " + stored.back());
    };
    FetchOutcome out;
    if (catalogue) {
        out = receive_batch(peer, BATCH_WAIT, keep);
    } else if (FetchAnswer answer = await_files(peer, action, out, keep); answer != FetchAnswer::batch) {
        return answer == FetchAnswer::nothing;
    }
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
            std::size_t length = std::min<std::size_t>(header_word(image, 11), image.size() - HEADER);
            for (const std::string& l : text_lines(Bytes(image.begin() + HEADER, image.begin() + HEADER + length)))
                line("      " + l);
        }
    }
    return out.failure.empty() && (!catalogue || out.images.size() == 1);
}

SpectrumSession::FetchAnswer SpectrumSession::await_files(Peer& peer, const Action& action, FetchOutcome& out,
                                                          const std::function<void(const Bytes&)>& keep) {
    // tov drains the line before it announces a batch, so its answer takes
    // more than this short wait; a mask that matches nothing gets no answer
    // at all. The Spectrum asks for the version then: tov, back in its main
    // loop, answers at once, while a drain takes the request and drops it.
    std::optional<Bytes> f = peer.receive(SETTLE_WAIT);
    if (!f) {
        if (!peer.send_code(P_SI, REQUEST_WAIT)) {
            fail(action, "tov sent nothing, and did not take a version request either");
            return FetchAnswer::failed;
        }
        f = peer.receive(ANSWER_WAIT);
        if (!f) {
            fail(action, "tov sent nothing, and did not answer a version request either");
            return FetchAnswer::failed;
        }
        if (!is_announcement(*f)) {
            ok(action, "tov sent no files: the mask matched nothing (a version request right after was answered at once)");
            return FetchAnswer::nothing;
        }
    }
    out = is_announcement(*f) ? receive_announced_batch(peer, *f, BATCH_WAIT, keep) : receive_batch(peer, BATCH_WAIT, keep);
    return FetchAnswer::batch;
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

}  // namespace tov::sim
