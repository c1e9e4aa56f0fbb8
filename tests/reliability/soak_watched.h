// The host services that tov runs on in a soak run, watched: the file
// services note every create and delete and check each delete before it
// happens; the port stops a run that goes on too long and freezes the
// peer's lines now and then.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "sim/cable.h"
#include "soak.h"
#include "soak_checker.h"
#include "soak_random.h"

namespace tov::soak {

// Port operations that tov may still do after the peer's script has ended
// before the run counts as hung; and the most a whole run may take.
inline constexpr std::uint64_t AFTER_SCRIPT_LIMIT = 100'000'000;
inline constexpr std::uint64_t RUN_LIMIT = 4'000'000'000;

// The host's shell, not used by these sessions.
struct NoShell : host::Shell {
    int run(const char*) override { return 0; }
};

// Thrown out of a port operation when tov has run too long: it unwinds tov.
struct Hung {};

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
    int last_error() const override { return inner_.last_error(); }
    // The operator's line goes into the run's story, not onto stderr.
    void report_failure(const char* action, const char* name, int error) override {
        if (error != 0) s_.note("tov on stderr: cannot %s %s: %s", action, name, std::strerror(error));
    }

private:
    host::Files& inner_;
    Shared& s_;
};

// A stuck line for a while: short enough for a frame to survive, or not.
inline std::uint64_t stuck_time(Rng& rng) {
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

}  // namespace tov::soak
