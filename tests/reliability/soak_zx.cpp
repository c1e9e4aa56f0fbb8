#include "soak_zx.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "images/settings.h"
#include "sim/zx_exchanges.h"
#include "soak_oracle.h"
#include "soak_random.h"
#include "soak_watched.h"

namespace tov::soak {

namespace {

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
constexpr int BATCH_TRIES = 3;
constexpr int STEP_TRIES = 2;
constexpr int DRAIN_FRAMES = 40;
constexpr int SILENT_LIMIT = 4;  // unanswered sendings in a row before the peer gives a transfer up
constexpr int MAX_LISTED = 128;

constexpr const char* VERSION_TITLE = "-= Tervask-Obrin-Velamor v1.12 =-";

bool is_code(const std::optional<Bytes>& f, std::uint8_t code) { return f && f->size() == 1 && (*f)[0] == code; }
bool is_announcement(const std::optional<Bytes>& f) {
    return f && f->size() == 5 && (*f)[0] == P_ESC && (*f)[1] == 'd';
}
bool starts_with(const std::optional<Bytes>& f, const std::string& text) {
    return f && f->size() >= text.size() && std::equal(text.begin(), text.end(), f->begin());
}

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
}  // namespace

void play_spectrum(sim::Peer& peer, Shared& shared) { Spectrum(peer, shared).play(); }

}  // namespace tov::soak
