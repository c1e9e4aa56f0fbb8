// One run of a plan: tov's main program against a Spectrum peer that plays
// the plan's steps with its faults, and the checks after it.
//
// The peer is written from the Spectrum's side on its own: it builds its
// blocks, checks what it receives by its own CRC, and knows what each PC file
// must look like when it arrives (made header or Hobeta image) without
// asking tov's code. It behaves as a careful Spectrum program would: it
// repeats what was not answered, acknowledges a block or an end that comes
// again, and takes a file as stored only on the three ACKs after its EOT.
//
// The checks look at the disk while tov stands still (the peer script runs
// only in its turns), so each one sees exactly what tov has done so far.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "host/host.h"
#include "host/linux_files.h"
#include "host/staged_files.h"
#include "images/image.h"
#include "images/settings.h"
#include "link/frame.h"
#include "link/line.h"
#include "server/commands.h"
#include "server/program.h"
#include "sim/doubles.h"
#include "sim/faulty_files.h"
#include "sim/zx_exchanges.h"
#include "soak.h"
#include "support/services.h"
#include "support/temp_tree.h"
#include "soak_random.h"

namespace tov::soak {

namespace {

namespace fs = std::filesystem;
using sim::P_ACK, sim::P_BLANK, sim::P_C, sim::P_CAN, sim::P_EOT, sim::P_ESC, sim::P_ETB, sim::P_NAK, sim::P_SI,
    sim::P_SOH, sim::P_SYN;

// Waits of the peer, in port operations.
constexpr std::uint64_t TAKE_WAIT = 3'000'000;      // for the PC to take a frame
constexpr std::uint64_t REPLY_WAIT = 700'000;       // for a reply: longer than the PC's own wait for one
constexpr std::uint64_t ANNOUNCE_WAIT = 4'000'000;  // for the PC's batch after O or D (it drains the line first)
constexpr std::uint64_t QUIET = 800'000;            // a line this long without a frame is quiet
constexpr std::uint64_t TEXT_WAIT = 2'000'000;      // for a text frame
// The last version request of a run must be answered within this many port
// operations, counted from the end of the session: the longest that a
// handler can still be busy after the peer has gone, with room to spare.
constexpr std::uint64_t ANSWER_LIMIT = 40'000'000;
// Port operations that tov may still do after the peer's script has ended
// before the run counts as hung; and the most a whole run may take.
constexpr std::uint64_t AFTER_SCRIPT_LIMIT = 100'000'000;
constexpr std::uint64_t RUN_LIMIT = 4'000'000'000;
constexpr int BATCH_TRIES = 3;
constexpr int STEP_TRIES = 2;
constexpr int DRAIN_FRAMES = 40;
constexpr int SILENT_LIMIT = 4;  // unanswered sendings in a row before the peer gives a transfer up
constexpr int MAX_LISTED = 128;

constexpr std::size_t SECTOR = 256;
constexpr std::size_t HEADER = 17;
constexpr const char* VERSION_TITLE = "-= Tervask-Obrin-Velamor v1.12 =-";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

bool is_code(const std::optional<Bytes>& f, std::uint8_t code) { return f && f->size() == 1 && (*f)[0] == code; }
bool is_announcement(const std::optional<Bytes>& f) {
    return f && f->size() == 5 && (*f)[0] == P_ESC && (*f)[1] == 'd';
}
bool starts_with(const std::optional<Bytes>& f, const std::string& text) {
    return f && f->size() >= text.size() && std::equal(text.begin(), text.end(), f->begin());
}

std::uint16_t word_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
bool header_holds(const std::uint8_t* h) { return sim::header_checksum(h) == (h[15] | h[16] << 8); }

// What tov must store for a received image: the whole image with HOBETA on;
// with it off, the data, no more than the header's length and no more than
// the sectors received.
Bytes stored_form(const Bytes& image, bool hobeta) {
    if (hobeta) return image;
    std::size_t n = std::min<std::size_t>(word_at(image, 11), std::size_t{image[14]} * SECTOR);
    return Bytes(image.begin() + HEADER, image.begin() + static_cast<std::ptrdiff_t>(HEADER + n));
}

// The name a received image is stored under, without its collision character.
std::string stored_name(const Bytes& image, bool hobeta) {
    auto dos = [](std::uint8_t c) {
        bool bad = c < 0x20 || c == ' ' || c == '"' || (c >= 0x2A && c <= 0x2C) || c == '.' || c == '/' ||
                   (c >= 0x3A && c <= 0x3F) || (c >= 0x5B && c <= 0x5E) || (c >= 0x7B && c <= 0x7F);
        return bad ? '_' : static_cast<char>(c);
    };
    std::string name;
    for (int i = 0; i < 8; ++i) name += dos(image[static_cast<std::size_t>(i)]);
    name += hobeta ? ".$" : ".";
    name += dos(image[8]);
    return name;
}

bool name_fits(const std::string& on_disk, const std::string& base) {
    std::string a = upper(on_disk), b = upper(base);
    if (a == b) return true;
    return a.size() == b.size() + 1 && a.compare(0, b.size(), b) == 0 && std::isalnum(static_cast<unsigned char>(a.back()));
}

std::string extension_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// A header made for a plain file: the first eight characters above a blank
// among the first thirteen of its name, type 'C', start 0, its length and sectors.
Bytes made_image(const std::string& name, const Bytes& content) {
    std::size_t sectors = (content.size() + SECTOR - 1) / SECTOR;
    Bytes image(HEADER + sectors * SECTOR, 0);
    std::fill(image.begin(), image.begin() + 8, ' ');
    std::size_t placed = 0;
    for (std::size_t i = 0; i < 13 && i < name.size() && placed < 8; ++i) {
        if (static_cast<unsigned char>(name[i]) > ' ') image[placed++] = static_cast<std::uint8_t>(name[i]);
    }
    image[8] = 'C';
    image[11] = static_cast<std::uint8_t>(content.size());
    image[12] = static_cast<std::uint8_t>(content.size() >> 8);
    image[14] = static_cast<std::uint8_t>(sectors);
    std::uint16_t sum = sim::header_checksum(image.data());
    image[15] = static_cast<std::uint8_t>(sum);
    image[16] = static_cast<std::uint8_t>(sum >> 8);
    std::copy(content.begin(), content.end(), image.begin() + HEADER);
    return image;
}

// Whether a PC file goes as the image it is (its header holds, or only its
// checksum is wrong while its name and size say Hobeta).
bool goes_as_image(const std::string& name, const Bytes& content) {
    if (content.size() < HEADER) return false;
    if (header_holds(content.data())) return true;
    std::string ext = extension_of(name);
    std::size_t sectors = content[14];
    return ext.size() == 2 && ext[0] == '$' && sectors >= 1 && content.size() == HEADER + sectors * SECTOR &&
           content[13] == 0;
}

// What tov's transfer buffer holds from its start once a PC file is loaded:
// the image (a made header before a plain file), any bytes of the file
// behind the image, then zeros. Empty when the file cannot be sent.
Bytes pc_buffer(const std::string& name, const Bytes& content) {
    if (content.empty() || content.size() > HEADER + 255 * SECTOR) return {};
    Bytes buffer;
    if (goes_as_image(name, content)) {
        buffer = content;
        std::uint16_t sum = sim::header_checksum(buffer.data());
        buffer[15] = static_cast<std::uint8_t>(sum);
        buffer[16] = static_cast<std::uint8_t>(sum >> 8);
    } else if (content.size() <= 255 * SECTOR) {
        buffer = made_image(name, content);
    } else {
        return {};
    }
    buffer.resize(std::max<std::size_t>(buffer.size(), HEADER + std::size_t{buffer[14]} * SECTOR + SECTOR), 0);
    return buffer;
}

// The image in such a buffer: the header and its sectors.
Bytes image_in(const Bytes& buffer) {
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(HEADER + std::size_t{buffer[14]} * SECTOR));
}

// The data of the final block sent from such a buffer: the image's last 17
// bytes and what follows them, 250 bytes in all, then the last six bytes of
// block S (zeros when there is no block S).
Bytes final_block(const Bytes& buffer) {
    const std::size_t sectors = buffer[14];
    Bytes data(buffer.begin() + static_cast<std::ptrdiff_t>(sectors * SECTOR),
               buffer.begin() + static_cast<std::ptrdiff_t>(sectors * SECTOR + 250));
    for (std::size_t i = 250; i < SECTOR; ++i) data.push_back(sectors >= 1 ? buffer[(sectors - 1) * SECTOR + i] : 0);
    return data;
}

// The image that the Spectrum must receive for a PC file; empty when the file cannot be sent.
Bytes pc_image(const std::string& name, const Bytes& content) {
    Bytes buffer = pc_buffer(name, content);
    return buffer.empty() ? Bytes{} : image_in(buffer);
}

bool mask_matches(const std::string& mask, const std::string& name) {
    if (mask == "*.*") return true;
    if (mask.rfind("*.", 0) == 0) return upper(extension_of(name)) == upper(mask.substr(2)) && name.find('.') != std::string::npos;
    return upper(mask) == upper(name);
}

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry of the scratch directory, hidden ones too: name -> content.
std::map<std::string, Bytes> read_dir(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out[e.path().filename().string()] = e.is_regular_file() ? read_bytes(e.path()) : Bytes{};
    }
    return out;
}

// The catalogue as tov's buffer holds it: " -= C:\ =-", then for each
// normal file its name part and extension in columns and its size, behind a
// made header.
Bytes catalogue_buffer(const fs::path& dir) {
    std::string text = " -= C:\\ =-\r";
    for (const auto& [name, content] : read_dir(dir)) {
        if (name[0] == '.') continue;
        std::size_t dot = name.rfind('.');
        std::string base = dot == std::string::npos ? name : name.substr(0, dot);
        std::string ext = dot == std::string::npos ? "" : name.substr(dot);
        base.resize(std::max<std::size_t>(base.size(), 8), ' ');
        ext.resize(std::max<std::size_t>(ext.size(), 5), ' ');
        text += base + ext + std::to_string(content.size()) + "\r";
    }
    Bytes buffer = made_image("PC-CAT", Bytes(text.begin(), text.end()));
    buffer.resize(buffer.size() + SECTOR, 0);
    return buffer;
}

// The host's shell, not used by these sessions.
struct NoShell : host::Shell {
    int run(const char*) override { return 0; }
};

// Thrown out of a port operation when tov has run too long: it unwinds tov.
struct Hung {};

// ---------------------------------------------------------------- shared state

// What the peer, the watch on the file services and the final checks share.
// The peer script and tov run in strict turns, so one of them at a time.
struct Shared {
    const Plan& plan;
    const RunOptions& options;
    fs::path dir;
    sim::Cable* cable = nullptr;
    const sim::FaultyFiles* faulty = nullptr;
    Figures fig;
    std::vector<std::string> failures;
    std::string log;

    // The files that must be on disk, by their names there.
    std::map<std::string, Bytes> model;
    // What a received file may hold: the stored forms of every image that
    // reached the PC up to its EOT, and of images damaged by a burst the CRC
    // cannot see.
    std::vector<Bytes> legit, escaped;
    // Images that the peer has received whole and acknowledged, in all and
    // in the batch under way; and the one whose ACK is on its way.
    std::vector<Bytes> delivered, batch_delivered;
    Bytes acking;
    // The file tov created last, and how many it has created.
    std::string last_created;
    std::uint64_t created = 0, created_at_confirm = 0;

    Shared(const Plan& p, const RunOptions& o) : plan(p), options(o) {}

    void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!options.log) return;
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        log += "[" + std::to_string(cable != nullptr ? cable->port_ops() : 0) + "] " + line + "\n";
    }
    void fail(const std::string& what) {
        failures.push_back(what);
        note("FAILED: %s", what.c_str());
    }

    std::string model_key(const std::string& name) const {
        for (const auto& [key, content] : model) {
            if (upper(key) == upper(name)) return key;
        }
        return "";
    }
    static bool among(const std::vector<Bytes>& list, const Bytes& b) {
        return std::find(list.begin(), list.end(), b) != list.end();
    }
    void add_forms(std::vector<Bytes>& list, const Bytes& image) {
        for (bool hobeta : {true, false}) {
            Bytes form = stored_form(image, hobeta);
            if (!among(list, form)) list.push_back(form);
        }
    }

    // Takes the files that tov stored without the peer being told (its ACKs
    // were lost) into the model: they are complete copies of what was sent.
    void sync() {
        for (const auto& [name, content] : read_dir(dir)) {
            if (model.count(name) != 0 || host::is_temp_name(name)) continue;
            if (among(legit, content)) {
                model[name] = content;
            } else if (among(escaped, content)) {
                model[name] = content;
                ++fig.escaped_files;
            }
        }
    }

    // The peer has had three ACKs for its EOT: the file must be on disk, whole.
    void confirm(const Bytes& image) {
        const bool hobeta = HOBETA != 0;
        const Bytes expected = stored_form(image, hobeta);
        const std::string base = stored_name(image, hobeta);
        if (created == created_at_confirm || last_created.empty()) {
            ++fig.false_acks;
            fail("three ACKs for " + base + " but tov created no file for it");
            return;
        }
        created_at_confirm = created;
        std::string on_disk;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (upper(e.path().filename().string()) == upper(last_created)) on_disk = e.path().filename().string();
        }
        Bytes content = on_disk.empty() ? Bytes{} : read_bytes(dir / on_disk);
        if (on_disk.empty() || (content != expected && !among(escaped, content))) {
            ++fig.false_acks;
            fail("three ACKs for " + base + " but " + (on_disk.empty() ? last_created + " is not on disk" :
                 on_disk + " holds " + std::to_string(content.size()) + " bytes that are not the file (" +
                 std::to_string(expected.size()) + " expected)"));
            return;
        }
        if (content != expected) ++fig.escaped_files;
        if (!name_fits(on_disk, base)) {
            ++fig.corrupted;
            fail("the file " + base + " was stored as " + on_disk);
        }
        model[on_disk] = content;
        ++fig.files_received;
        note("stored and acknowledged: %s", on_disk.c_str());
    }

    // The peer has received a whole file: it must be a PC file's image, and
    // what its final block carries beyond the image must be that file's own
    // bytes or zeros, never anything left by an earlier file.
    void check_delivery(const Bytes& image, const Bytes& last_block) {
        sync();
        // A batch may answer an earlier request, whose answer came late: a
        // catalogue where files were asked for, or the other way round.
        std::vector<Bytes> candidates{catalogue_buffer(dir)};
        for (const auto& [name, content] : model) candidates.push_back(pc_buffer(name, content));
        bool found = false, tail = false;
        for (const Bytes& buffer : candidates) {
            if (buffer.empty() || image_in(buffer) != image) continue;
            found = true;
            tail = tail || final_block(buffer) == last_block;
        }
        if (!found) {
            ++fig.corrupted;
            fail("the peer received a file of " + std::to_string(image.size()) + " bytes that is not what the PC holds");
        } else if (!tail) {
            ++fig.corrupted;
            fail("the final block of a file of " + std::to_string(image.size()) +
                 " bytes carries bytes that are neither the file's nor zeros");
        }
    }

    // tov deletes a file (ERASE, or clearing away a file it could not finish).
    void deleting(const std::string& path) {
        std::size_t cut = path.find_last_of("\\/:");
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        std::string key = model_key(name);
        if (key.empty()) return;  // a file tov made itself and has not finished: it clears it away
        const Bytes image = pc_image(name, model[key]);
        const bool acknowledged = among(batch_delivered, image) || (acking == image && cable->sent_whole_now());
        if (!acknowledged) {
            ++fig.lost;
            std::string sent;
            const auto& frames = cable->sent();
            for (std::size_t i = frames.size() > 4 ? frames.size() - 4 : 0; i < frames.size(); ++i) {
                sent += " [" + sim::hex(frames[i].wire) + " taken " + std::to_string(frames[i].bits_taken) + "]";
            }
            note("tov's last frame: %s; the peer's last frames:%s",
                 sim::hex(Bytes(rx_frame.payload.begin(), rx_frame.payload.begin() + std::min<int>(rx_frame.length, 8))).c_str(),
                 sent.c_str());
            fail("tov deleted " + key + " before the peer had acknowledged it whole");
        }
    }
    void deleted(const std::string& path) {
        std::size_t cut = path.find_last_of("\\/:");
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        std::string key = model_key(name);
        if (!key.empty()) model.erase(key);
        if (upper(name) == upper(last_created)) last_created.clear();
    }

    // Whether the removal of the hidden file `name` was made to fail.
    bool temp_removal_failed(const std::string& name) const {
        for (const sim::FileCallRecord& r : faulty->record()) {
            if (r.call == sim::FileCall::remove_temp && r.failed && fs::path(r.name).filename() == name) return true;
        }
        return false;
    }

    // After the run: every file of the model as it must be, and nothing else.
    void final_check() {
        sync();
        std::map<std::string, Bytes> disk = read_dir(dir);
        for (const auto& [name, content] : model) {
            auto it = disk.find(name);
            if (it == disk.end()) {
                ++fig.lost;
                fail("the file " + name + " is gone");
            } else if (it->second != content) {
                ++fig.corrupted;
                fail("the file " + name + " changed: " + std::to_string(it->second.size()) + " bytes, " +
                     std::to_string(content.size()) + " expected");
            }
        }
        for (const auto& [name, content] : disk) {
            if (model.count(name) != 0) continue;
            if (host::is_temp_name(name) && temp_removal_failed(name)) {
                // tov tried to clear away what it could not finish, and the
                // file services refused that too: it stays hidden, and a
                // later run removes it.
                ++fig.hidden_leftovers;
                note("left hidden because its removal failed: %s", name.c_str());
                continue;
            }
            ++fig.corrupted;
            fail("the file " + name + " (" + std::to_string(content.size()) +
                 " bytes) is no complete copy of anything sent");
        }
    }
};

// The file services as tov sees them, watched: every create and delete is
// noted, and a delete is checked before it happens.
class WatchedFiles : public host::Files {
public:
    WatchedFiles(host::Files& inner, Shared& shared) : inner_(inner), s_(shared) {}

    int open_read(const char* name) override { return inner_.open_read(name); }
    int create_new(const char* name) override {
        int handle = inner_.create_new(name);
        if (handle >= 0) {
            s_.last_created = name;
            ++s_.created;
        }
        return handle;
    }
    std::int32_t length(int handle) override { return inner_.length(handle); }
    std::int32_t read(int handle, std::uint8_t* buffer, std::uint32_t count) override {
        return inner_.read(handle, buffer, count);
    }
    std::int32_t write(int handle, const std::uint8_t* buffer, std::uint32_t count) override {
        return inner_.write(handle, buffer, count);
    }
    int close(int handle) override { return inner_.close(handle); }
    int remove(const char* name) override {
        s_.deleting(name);
        int result = inner_.remove(name);
        if (result == 0) s_.deleted(name);
        return result;
    }
    bool exists(const char* name) override { return inner_.exists(name); }
    int find_first(const char* mask, host::FoundFile& found) override { return inner_.find_first(mask, found); }
    int find_next(host::FoundFile& found) override { return inner_.find_next(found); }
    void current_dir(char* out, std::size_t capacity) override { inner_.current_dir(out, capacity); }
    void select_drive(int number) override { inner_.select_drive(number); }
    int change_dir(const char* path) override { return inner_.change_dir(path); }

private:
    host::Files& inner_;
    Shared& s_;
};

// A stuck line for a while: short enough for a frame to survive, or not.
std::uint64_t stuck_time(Rng& rng) {
    return rng.below(2) == 0 ? rng.between(500, 8'000) : rng.between(12'000, 400'000);
}

// The PC's port, with a watch on how long tov runs; it also freezes the
// peer's lines now and then, at any moment of an exchange.
class WatchedPort : public host::Port {
public:
    WatchedPort(sim::Cable& cable, const FaultMix& mix, std::uint64_t seed)
        : cable_(cable), gap_(mix.freeze_gap), rng_(seed) {
        if (gap_ != 0) next_freeze_ = rng_.between(1, 2 * gap_);
    }
    void write_data(std::uint8_t value) override { cable_.write_data(value); }
    void write_control(std::uint8_t value) override { cable_.write_control(value); }
    std::uint8_t read_status() override {
        const std::uint64_t now = cable_.port_ops();
        if (!cable_.script_running() && script_ended_ == 0) script_ended_ = now;
        if (now > RUN_LIMIT || (script_ended_ != 0 && now > script_ended_ + AFTER_SCRIPT_LIMIT)) throw Hung{};
        if (gap_ != 0 && now >= next_freeze_ && script_ended_ == 0) {
            cable_.stall(stuck_time(rng_));
            next_freeze_ = now + rng_.between(1, 2 * gap_);
        }
        return cable_.read_status();
    }

private:
    sim::Cable& cable_;
    std::uint64_t script_ended_ = 0;
    std::uint64_t gap_;
    std::uint64_t next_freeze_ = 0;
    Rng rng_;
};

// ---------------------------------------------------------------- the peer

enum class Sent { confirmed, unconfirmed, refused, broken, reset };
enum class Got { done, nothing, broken, reset };

class Spectrum {
public:
    Spectrum(sim::Peer& peer, Shared& shared)
        : peer_(peer), s_(shared), mix_(shared.plan.faults), rng_(shared.plan.seed ^ 0x5EC7'2A11'0B0E'0001ull) {
        const FaultMix& m = mix_;
        clean_ = m.tx_flip == 0 && m.rx_flip == 0 && m.burst == 0 && m.lost_edge == 0 && m.stuck == 0 &&
                 m.freeze_gap == 0 && m.stall == 0 && m.cancel == 0 && m.reset == 0 && !m.noise && m.disk_room < 0 &&
                 m.refuse_create == 0 && m.fail_call == 0;
    }

    void play() {
        s_.fig.sessions = 1;
        for (std::size_t i = 0; i < s_.plan.steps.size(); ++i) {
            const Step& step = s_.plan.steps[i];
            bool ok = false;
            switch (step.action) {
                case Action::version: ok = ask_text({P_SI}, VERSION_TITLE, "version"); break;
                case Action::status: ok = ask_text(command('I', ""), "H: ", "status"); break;
                case Action::send_files: ok = send_batch(step); break;
                case Action::fetch: ok = fetch(step.mask); break;
                case Action::catalogue: ok = fetch(""); break;
                case Action::set_hobeta: ok = send(command('H', step.on ? "1" : "0"), TAKE_WAIT); break;
                case Action::set_erase: ok = send(command('E', step.on ? "1" : "0"), TAKE_WAIT); break;
            }
            if (clean_ && !ok) s_.fail("without faults, step " + std::to_string(i + 1) + " did not succeed");
            // A careful user lets a failed exchange run out before the next.
            if (!ok && rng_.below(2) == 0) drain(4 * QUIET);
        }
        probe();
    }

private:
    static Bytes command(char letter, const std::string& parameter) {
        Bytes f(3 + parameter.size());
        f[0] = P_NAK;
        f[1] = static_cast<std::uint8_t>(letter);
        f[2] = P_BLANK;
        std::copy(parameter.begin(), parameter.end(), f.begin() + 3);
        return f;
    }

    bool faults_on() const { return faults_ && !clean_; }
    std::uint64_t stuck_time() { return soak::stuck_time(rng_); }

    // Sends a frame, perhaps damaged on its way. `block`: the frame is a
    // block; a burst is then noted in `escape` when the CRC cannot see it.
    bool send(const Bytes& payload, std::uint64_t wait, bool block = false, Bytes* escape = nullptr) {
        sim::Cable& cable = peer_.cable();
        enum { none, flip, burst } planned = none;
        Bytes damaged;
        std::size_t burst_length = 0;
        if (faults_on()) {
            if (rng_.chance(mix_.stall)) {
                // From below the PC's wait for a reply to past all its tries, evenly on a log scale.
                const auto ops = static_cast<std::uint64_t>(100'000.0 * std::pow(80.0, rng_.below(1000) / 1000.0));
                s_.note("stalls for %llu", static_cast<unsigned long long>(ops));
                ++s_.fig.stalls;
                peer_.idle(ops);
            }
            const std::size_t bits = (sim::FRAME_HEADER + payload.size()) * 8;
            if (rng_.chance(mix_.tx_flip)) {
                planned = flip;
                cable.flip_bit(rng_.below(bits));
            } else if (block && rng_.chance(mix_.burst)) {
                planned = burst;
                damaged = payload;
                // Bursts cover the data and the CRC only: what a CRC is to guard.
                constexpr std::size_t FIRST = (sim::FRAME_HEADER + 3) * 8, END = (sim::FRAME_HEADER + 261) * 8;
                burst_length = 17 + rng_.below(48);
                const std::size_t start = FIRST + rng_.below(END - FIRST - burst_length + 1);
                for (std::size_t b = start; b < start + burst_length; ++b) {
                    if (b != start && b + 1 != start + burst_length && rng_.below(2) == 0) continue;
                    cable.flip_bit(b);
                    damaged[b / 8 - sim::FRAME_HEADER] ^= static_cast<std::uint8_t>(0x80 >> (b % 8));
                }
            }
            if (rng_.chance(mix_.stuck)) cable.stall_at_bit(rng_.below(bits), stuck_time());
        }
        const sim::FaultCounts before = cable.faults();
        const bool taken = peer_.send(payload, wait);
        const sim::FaultCounts& after = cable.faults();
        if (planned == flip) s_.fig.tx_flips += after.flipped_bits - before.flipped_bits;
        if (planned == burst && taken) {
            ++s_.fig.burst_blocks;
            if (burst_length == 17) ++s_.fig.burst_blocks_17;
            const bool unseen = sim::crc16(damaged.data() + 3, SECTOR) == (damaged[259] << 8 | damaged[260]);
            if (unseen) {
                ++s_.fig.crc_escapes;
                s_.note("a burst the CRC cannot see, in block %u", payload[1]);
                if (escape != nullptr) *escape = Bytes(damaged.begin() + 3, damaged.begin() + 3 + SECTOR);
            }
        }
        return taken;
    }
    bool send_code(std::uint8_t code, std::uint64_t wait = TAKE_WAIT) { return send(Bytes{code}, wait); }

    // Receives a frame, perhaps damaged or cut on its way.
    std::optional<Bytes> receive(std::uint64_t wait, bool block = false) {
        sim::Cable& cable = peer_.cable();
        if (faults_on()) {
            const std::size_t bits = block ? (sim::FRAME_HEADER + 261) * 8 : (sim::FRAME_HEADER + 2) * 8;
            if (rng_.chance(mix_.rx_flip)) cable.flip_received_bit(rng_.below(bits));
            if (rng_.chance(mix_.lost_edge)) cable.drop_ack(rng_.below(bits));
            if (rng_.chance(mix_.stuck)) cable.stall_at_bit(rng_.below(bits), stuck_time());
        }
        const sim::FaultCounts before = cable.faults();
        std::optional<Bytes> f = peer_.receive(wait);
        const sim::FaultCounts& after = cable.faults();
        s_.fig.rx_flips += after.flipped_received_bits - before.flipped_received_bits;
        s_.fig.lost_edges += after.dropped_acks - before.dropped_acks;
        return f;
    }

    // Receives like receive(), and tells a wait that ran out (`quiet` true)
    // from a frame that came damaged.
    std::optional<Bytes> listen(std::uint64_t wait, bool& quiet) {
        const std::uint64_t start = peer_.now();
        std::optional<Bytes> f = receive(wait);
        quiet = !f && peer_.now() - start >= wait;
        return f;
    }

    // Takes frames off the line until it has been quiet for `quiet`.
    void drain(std::uint64_t quiet = QUIET) {
        bool over = false;
        for (int i = 0; i < DRAIN_FRAMES && !over; ++i) listen(quiet, over);
    }

    // The peer breaks an exchange off: mostly with CAN, else with an error
    // report [ETB, x] or a lone blank; then it lets the PC's answer pass.
    void break_off(std::size_t block) {
        const unsigned how = rng_.below(10);
        const Bytes frame = how < 6 ? Bytes{P_CAN} : how < 8 ? Bytes{P_ETB, static_cast<std::uint8_t>(rng_.next())}
                                                             : Bytes{P_BLANK};
        s_.note("breaks off with [%s] at block %zu", sim::hex(frame).c_str(), block);
        ++s_.fig.cancels;
        send(frame, TAKE_WAIT);
        drain();
    }

    // The Spectrum is switched off and on in the middle of things: after a
    // while it starts afresh, as a new session.
    void reboot() {
        ++s_.fig.resets;
        ++s_.fig.sessions;
        const std::uint64_t ops = rng_.between(50'000, 3'000'000);
        s_.note("resets; starts afresh after %llu", static_cast<unsigned long long>(ops));
        peer_.idle(ops);
    }

    bool ask_text(const Bytes& request, const std::string& begins, const char* what) {
        for (int tries = 0; tries < 3; ++tries) {
            if (!send(request, TAKE_WAIT)) continue;
            std::optional<Bytes> f = receive(TEXT_WAIT);
            if (starts_with(f, begins)) return true;
            s_.note("no %s text", what);
            drain();
        }
        return false;
    }

    // ---- files to the PC

    // Announces a batch until the PC asks for the first file with 'C'.
    bool announce(std::size_t n) {
        const auto count = static_cast<std::uint8_t>(n);
        for (int tries = 0; tries < 6; ++tries) {
            if (!send(Bytes{P_ESC, 'd', count, count, count}, TAKE_WAIT)) continue;
            bool quiet = false;
            for (int frames = 0; frames < DRAIN_FRAMES && !quiet; ++frames) {
                if (is_code(listen(REPLY_WAIT, quiet), P_C)) return true;
            }
            drain();
        }
        return false;
    }

    // Waits for the PC's 'C' for the next file.
    bool await_c() {
        bool quiet = false;
        for (int frames = 0; frames < DRAIN_FRAMES && !quiet; ++frames) {
            std::optional<Bytes> f = listen(REPLY_WAIT, quiet);
            if (is_code(f, P_C)) return true;
            if (is_code(f, P_CAN)) {
                drain();
                return false;
            }
        }
        return false;
    }

    static Bytes block_of(const Bytes& image, std::size_t k) {
        Bytes data(SECTOR, 0);
        const std::size_t from = (k - 1) * SECTOR;
        for (std::size_t i = 0; i < SECTOR && from + i < image.size(); ++i) data[i] = image[from + i];
        return data;
    }

    // Sends one image: blocks 1 to S + 1, then EOT, until three ACKs come.
    Sent send_one(const Bytes& image, bool& have_c) {
        const std::size_t blocks = std::size_t{image[14]} + 1;
        std::size_t k = 1;
        bool eot = false;
        int repeats = 0;  // sendings of the same thing in a row
        int silent = 0;   // sendings in a row that got no answer
        const int limit = static_cast<int>(blocks) * 8 + 40;
        for (int tries = 0; tries < limit; ++tries) {
            if (faults_on() && rng_.chance(mix_.cancel)) {
                break_off(k);
                return Sent::broken;
            }
            const Bytes data = block_of(image, k);
            const Bytes frame = sim::block_frame(static_cast<std::uint8_t>(k), data.data());
            if (faults_on() && !eot && rng_.chance(mix_.reset)) {
                Bytes wire = sim::frame_bytes(frame);
                wire.resize(1 + rng_.below(static_cast<unsigned>(wire.size() - 1)));
                s_.note("sends %zu bytes of block %zu", wire.size(), k);
                peer_.send_raw(wire, TAKE_WAIT);
                reboot();
                return Sent::reset;
            }
            if (!eot) {
                Bytes escape;
                send(frame, TAKE_WAIT, true, &escape);
                if (!escape.empty()) {
                    Bytes damaged = image;
                    const std::size_t from = (k - 1) * SECTOR;
                    for (std::size_t i = 0; i < SECTOR && from + i < damaged.size(); ++i) damaged[from + i] = escape[i];
                    s_.add_forms(s_.escaped, damaged);
                }
            } else if (send_code(P_EOT)) {
                s_.add_forms(s_.legit, image);
            }
            std::optional<Bytes> r = receive(REPLY_WAIT);
            ++repeats;
            // A PC that answers nothing any more has left the batch.
            silent = r ? 0 : silent + 1;
            if (silent > SILENT_LIMIT) break;
            if (is_code(r, P_ACK)) {
                repeats = 0;
                if (!eot) {
                    if (k == blocks) {
                        eot = true;
                    } else {
                        ++k;
                    }
                    continue;
                }
                int acks = 1;
                for (; acks < 3; ++acks) {
                    std::optional<Bytes> a = receive(REPLY_WAIT);
                    if (is_code(a, P_ACK)) continue;
                    have_c = is_code(a, P_C);
                    break;
                }
                if (acks < 3) {
                    s_.note("only %d ACKs after EOT", acks);
                    return Sent::unconfirmed;
                }
                s_.confirm(image);
                return Sent::confirmed;
            }
            if (is_code(r, P_CAN)) {
                s_.note("the PC broke off%s", eot ? " after EOT" : "");
                drain();
                // After EOT the PC could not store the file; at block 1, a broken header.
                const bool refused = eot || (k == 1 && !header_holds(image.data()));
                return refused ? Sent::refused : Sent::broken;
            }
            if (is_code(r, P_C)) {
                if (eot) {
                    have_c = true;
                    return Sent::unconfirmed;
                }
                k = 1;
                continue;
            }
            // NAK, no answer or anything else: the same again. The last block
            // asked for again after it went more than once may mean that its
            // ACK was lost, and the PC now waits for EOT: offer that instead.
            if (k == blocks && is_code(r, P_NAK) && repeats >= 2) {
                eot = !eot;
                repeats = 0;
            }
        }
        drain();
        return Sent::broken;
    }

    // Sends the step's files as a batch, announcing the rest again after a
    // batch that broke. True when every file with a sound header was stored
    // and acknowledged (and the batch ended properly).
    bool send_batch(const Step& step) {
        std::vector<std::size_t> pending = step.files;
        bool stored = true;
        const int tries = BATCH_TRIES + static_cast<int>(pending.size());
        for (int attempt = 0; attempt < tries && !pending.empty(); ++attempt) {
            // The count shown on the PC need not be the number of files sent.
            const std::size_t count = rng_.below(8) == 0 ? rng_.below(256) : pending.size();
            s_.note("announces %zu file(s), sends %zu", count, pending.size());
            if (!announce(count)) continue;
            bool have_c = true;
            Sent last = Sent::confirmed;
            while (!pending.empty()) {
                if (!have_c && !await_c()) break;
                have_c = false;
                const Bytes& image = s_.plan.spectrum_files[pending.front()];
                last = send_one(image, have_c);
                if (last == Sent::confirmed) {
                    pending.erase(pending.begin());
                } else if (last == Sent::refused) {
                    // The PC has left the batch; a refusal is right only for a broken header.
                    ++s_.fig.files_refused;
                    stored = stored && !header_holds(image.data());
                    pending.erase(pending.begin());
                    break;
                } else if (last != Sent::unconfirmed || !have_c) {
                    break;
                }
            }
            if (!pending.empty()) continue;
            if (last == Sent::refused) return stored;
            if (!have_c) have_c = await_c();
            if (!have_c) return false;
            send_code(P_BLANK);
            drain();
            return stored;
        }
        return false;
    }

    // ---- files from the PC

    // Acknowledges the EOT of a whole image.
    bool acknowledge(const Bytes& image) {
        s_.acking = image;
        const bool taken = send_code(P_ACK);
        s_.note("acknowledges the EOT of %zu bytes: %s", image.size(), taken ? "taken" : "not taken");
        s_.acking.clear();
        if (taken) {
            s_.delivered.push_back(image);
            s_.batch_delivered.push_back(image);
        }
        return taken;
    }

    // Receives one image the PC sends, asking with 'C', ACK and NAK.
    Got receive_one(bool catalogue, const Bytes& previous, Bytes& whole) {
        std::uint8_t ask = P_C;
        std::size_t k = 1, blocks = 0;
        int silent = 0;
        Bytes image, last_block;
        for (int tries = 0; tries < 60 + 8 * static_cast<int>(blocks); ++tries) {
            if (faults_on() && rng_.chance(mix_.cancel)) {
                break_off(k);
                return Got::broken;
            }
            send_code(ask);
            if (faults_on() && rng_.chance(mix_.reset)) {
                s_.note("takes a few bytes of a frame and resets");
                peer_.receive_raw(5 + rng_.below(150), REPLY_WAIT);
                reboot();
                return Got::reset;
            }
            std::optional<Bytes> f = receive(REPLY_WAIT, true);
            s_.note("sent %02X, got %s", ask, f ? (f->size() == 261 ? ("block " + std::to_string((*f)[1])).c_str()
                                                                   : sim::hex(*f).substr(0, 40).c_str())
                                               : "nothing");
            const std::uint8_t again = k == 1 ? P_C : P_NAK;
            ask = again;
            silent = f ? 0 : silent + 1;
            if (silent > SILENT_LIMIT) break;
            if (!f) continue;
            const Bytes& r = *f;
            if (!r.empty() && r[0] == P_EOT) {
                if (blocks != 0 && k > blocks) {
                    s_.check_delivery(image, last_block);
                    if (!catalogue) ++s_.fig.files_sent;
                    acknowledge(image);
                    whole = image;
                    return Got::done;
                }
                // The EOT of the file before, again: its ACK was lost.
                if (k == 1 && !previous.empty()) acknowledge(previous);
                continue;
            }
            if (is_announcement(f)) {
                send_code(P_SYN);  // the PC did not hear the SYN
                continue;
            }
            if (is_code(f, P_CAN)) {
                drain();
                return Got::broken;
            }
            const bool good = r.size() == 261 && r[0] == P_SOH && (r[1] ^ r[2]) == 0xFF &&
                              sim::crc16(r.data() + 3, SECTOR) == (r[259] << 8 | r[260]);
            if (!good) continue;
            if (r[1] == static_cast<std::uint8_t>(k)) {
                if (k == 1) blocks = std::size_t{r[3 + 14]} + 1;
                image.insert(image.end(), r.begin() + 3, r.begin() + 3 + (k < blocks ? SECTOR : HEADER));
                if (k == blocks) last_block.assign(r.begin() + 3, r.begin() + 3 + SECTOR);
                ++k;
                ask = P_ACK;
            } else if (k > 1 && r[1] == static_cast<std::uint8_t>(k - 1)) {
                ask = P_ACK;  // a block again: its ACK was lost
            }
        }
        drain();
        return Got::broken;
    }

    // Asks with O (a mask) or D (an empty mask) and receives the batch.
    bool fetch(const std::string& mask) {
        const bool catalogue = mask.empty();
        std::size_t expected = 0;
        if (!catalogue) {
            s_.sync();
            for (const auto& [name, content] : s_.model) {
                if (mask_matches(mask, name) && !pc_image(name, content).empty()) ++expected;
            }
            expected = std::min<std::size_t>(expected, MAX_LISTED);
        }
        for (int attempt = 0; attempt < STEP_TRIES; ++attempt) {
            s_.note("asks for %s", catalogue ? "the catalogue" : mask.c_str());
            s_.batch_delivered.clear();
            if (!send(catalogue ? command('D', "") : command('O', mask), TAKE_WAIT)) continue;
            std::size_t got = 0;
            Got result = receive_batch(catalogue, got);
            if (result == Got::reset) continue;
            if (result == Got::nothing) return !catalogue && expected == 0;
            if (clean_ && result == Got::done && !catalogue && got != expected) {
                s_.fail("the batch for " + mask + " held " + std::to_string(got) + " file(s), " +
                        std::to_string(expected) + " expected");
            }
            return result == Got::done;
        }
        return false;
    }

    Got receive_batch(bool catalogue, std::size_t& got) {
        // A damaged frame is no reason to stop waiting before the time is up.
        std::optional<Bytes> f;
        const std::uint64_t until = peer_.now() + ANNOUNCE_WAIT;
        for (int frames = 0; frames < DRAIN_FRAMES && !is_announcement(f) && peer_.now() < until; ++frames) {
            f = receive(until - peer_.now());
        }
        if (!is_announcement(f)) return Got::nothing;
        const std::size_t n = (*f)[2];
        send_code(P_SYN);
        Bytes previous;
        for (std::size_t file = 0; file < n; ++file) {
            Bytes whole;
            Got result = receive_one(catalogue, previous, whole);
            if (result != Got::done) return result;
            previous = whole;
            ++got;
        }
        // One more 'C': the PC ends the batch with three blanks.
        for (int tries = 0; tries < 12; ++tries) {
            send_code(P_C);
            std::optional<Bytes> r = receive(REPLY_WAIT);
            if (is_code(r, P_BLANK)) {
                drain();
                return Got::done;
            }
            if (r && !r->empty() && (*r)[0] == P_EOT && !previous.empty()) acknowledge(previous);
            if (is_code(r, P_CAN)) {
                drain();
                return Got::broken;
            }
        }
        return Got::broken;
    }

    // The end of the session: faults stop, and tov must answer a version request.
    void probe() {
        faults_ = false;
        const std::uint64_t start = peer_.now();
        drain();
        while (peer_.now() - start < ANSWER_LIMIT) {
            if (!send(Bytes{P_SI}, TAKE_WAIT)) continue;
            if (starts_with(receive(TEXT_WAIT), VERSION_TITLE)) {
                const std::uint64_t took = peer_.now() - start;
                s_.fig.max_answer_ops = std::max(s_.fig.max_answer_ops, took);
                s_.note("version answered after %llu", static_cast<unsigned long long>(took));
                return;
            }
        }
        ++s_.fig.hangs;
        s_.fail("tov did not answer a version request within " + std::to_string(ANSWER_LIMIT) + " port operations");
    }

    sim::Peer& peer_;
    Shared& s_;
    const FaultMix& mix_;
    Rng rng_;
    bool clean_ = false;
    bool faults_ = true;
};

struct Outcome {
    RunResult result;
    std::vector<std::string> file_calls;
};

Outcome run(const Plan& plan, const RunOptions& options) {
    tov::reset_program_state();
    const test::TempTree scratch("tov-soak");
    Shared shared(plan, options);
    shared.dir = scratch.root();
    for (const PcFile& f : plan.pc_files) {
        std::ofstream out(shared.dir / f.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.content.data()), static_cast<std::streamsize>(f.content.size()));
        shared.model[f.name] = f.content;
    }

    host::LinuxFiles files;
    files.map_drive('C', scratch.root());
    files.start_in(scratch.root());
    files.set_sync_on_close(false);
    sim::FaultyFiles faulty(files);
    const FaultMix& m = plan.faults;
    if (m.disk_room >= 0) faulty.set_disk_room(static_cast<std::uint64_t>(m.disk_room));
    if (m.refuse_create != 0) faulty.fail_call(sim::FileCall::create_new, m.refuse_create);
    if (m.fail_call != 0) faulty.fail_call(m.fail_call, m.fail_persistent);
    WatchedFiles watched(faulty, shared);
    shared.faulty = &faulty;

    sim::Trace trace;
    trace.set_capacity(0);
    sim::Cable cable(trace, sim::CableOptions{plan.step_reads, 50'000});
    if (m.noise) cable.set_noise(plan.seed ^ 0x0DD5'0B17'5000'0001ull);
    shared.cable = &cable;
    sim::SimClock clock(trace);
    sim::SimConsole console;
    NoShell shell;
    WatchedPort port(cable, m, plan.seed ^ 0xF4EE'2E00'0000'0001ull);
    // Nothing of this run stays installed once it returns.
    test::ScopedServices scope;
    scope.install(port).install(clock).install(console).install(watched).install(shell);

    cable.run([&](sim::Peer& peer) { Spectrum(peer, shared).play(); });
    console.on_key_test([&cable, pressed = false](sim::SimConsole& c) mutable {
        if (!pressed && !cable.script_running()) {
            c.press(' ');
            pressed = true;
        }
    });
    std::vector<std::string> args{"tov"};
    if (!plan.hobeta) args.emplace_back("H_0");
    if (plan.erase) args.emplace_back("E_1");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    bool hung = false;
    try {
        run_program(static_cast<int>(argv.size()), argv.data());
    } catch (const Hung&) {
        hung = true;
    }
    const bool peer_left_waiting = cable.script_running();
    cable.close();
    Figures& fig = shared.fig;
    if (hung) {
        ++fig.hangs;
        shared.fail("tov ran on past every limit");
    } else if (peer_left_waiting) {
        ++fig.hangs;
        shared.fail("tov ended while the peer was still at work");
    }
    if (!cable.script_error().empty()) shared.fail("the peer script failed: " + cable.script_error());
    shared.final_check();

    for (const sim::FileCallRecord& r : faulty.record()) {
        if (!r.failed) continue;
        if (m.fail_call != 0) {
            ++fig.file_faults;
        } else if (r.call == sim::FileCall::write) {
            ++fig.disk_full;
        } else if (r.call == sim::FileCall::create_new) {
            ++fig.refused_creates;
        }
    }
    fig.noisy_reads = cable.faults().noisy_reads;
    fig.stuck_lines = cable.faults().stalls;
    fig.seeds = 1;

    Outcome out;
    for (const sim::FileCallRecord& r : faulty.record()) out.file_calls.emplace_back(sim::file_call_name(r.call));
    out.result.figures = fig;
    out.result.failures = shared.failures;
    if (options.log) out.result.log = shared.log + "---- tov's console\n" + sim::utf8(console.output()) + "\n";
    return out;
}
}  // namespace

RunResult run_plan(const Plan& plan, const RunOptions& options) { return run(plan, options).result; }

std::vector<std::string> file_calls(const Plan& plan) {
    Plan clean = plan;
    clean.faults = FaultMix{};
    return run(clean, RunOptions{}).file_calls;
}

void add(Figures& total, const Figures& run) {
#define TOV_ADD(field) total.field += run.field;
    TOV_SOAK_SUMS(TOV_ADD)
#undef TOV_ADD
    total.max_answer_ops = std::max(total.max_answer_ops, run.max_answer_ops);
}

std::string figures_line(const Figures& f) {
    const double expected = static_cast<double>(f.burst_blocks_17) / 32768.0 +
                            static_cast<double>(f.burst_blocks - f.burst_blocks_17) / 65536.0;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "seeds=%llu sessions=%llu faults: tx_flips=%llu rx_flips=%llu burst_blocks=%llu lost_edges=%llu "
                  "stuck_lines=%llu stalls=%llu cancels=%llu resets=%llu disk_full=%llu refused_creates=%llu "
                  "file_faults=%llu noisy_reads=%llu files: received=%llu sent=%llu refused=%llu lost=%llu "
                  "corrupted=%llu false_acks=%llu hangs=%llu hidden_leftovers=%llu crc: damaged_blocks=%llu undetected=%llu "
                  "expected=%.2f (1 in 65,536) escaped_files=%llu max_answer_ops=%llu",
                  static_cast<unsigned long long>(f.seeds), static_cast<unsigned long long>(f.sessions),
                  static_cast<unsigned long long>(f.tx_flips), static_cast<unsigned long long>(f.rx_flips),
                  static_cast<unsigned long long>(f.burst_blocks), static_cast<unsigned long long>(f.lost_edges),
                  static_cast<unsigned long long>(f.stuck_lines), static_cast<unsigned long long>(f.stalls),
                  static_cast<unsigned long long>(f.cancels), static_cast<unsigned long long>(f.resets),
                  static_cast<unsigned long long>(f.disk_full), static_cast<unsigned long long>(f.refused_creates),
                  static_cast<unsigned long long>(f.file_faults), static_cast<unsigned long long>(f.noisy_reads),
                  static_cast<unsigned long long>(f.files_received), static_cast<unsigned long long>(f.files_sent),
                  static_cast<unsigned long long>(f.files_refused), static_cast<unsigned long long>(f.lost),
                  static_cast<unsigned long long>(f.corrupted), static_cast<unsigned long long>(f.false_acks),
                  static_cast<unsigned long long>(f.hangs), static_cast<unsigned long long>(f.hidden_leftovers),
                  static_cast<unsigned long long>(f.burst_blocks),
                  static_cast<unsigned long long>(f.crc_escapes), expected,
                  static_cast<unsigned long long>(f.escaped_files), static_cast<unsigned long long>(f.max_answer_ops));
    return line;
}

}  // namespace tov::soak
