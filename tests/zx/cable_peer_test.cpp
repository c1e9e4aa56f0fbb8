// The emulated Spectrum on the cable: when tov's port operations see the
// Z80's writes and the Z80 sees tov's, and the leases of version 2, which
// must give the very session that lock-step version 1 gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "zx/cable_peer.h"
#include "zx/machine.h"
#include "zx_fixture.h"

namespace tov::zx {
namespace {

using zxtest::AY_INIT;

// Sets its data line after a delay and halts.
const std::string RAISE_DATA = std::string(AY_INIT) + R"(
        ld d,40
delay:  dec d
        jr nz,delay
        ld b,0xbf
        ld a,1
        out (c),a
        halt)";

// When the instruction that raises the data line begins, by stepping a machine.
std::uint64_t raise_start() {
    Machine m;
    zxtest::load(m, RAISE_DATA);
    while (!m.halted() && m.spectrum_lines() != 1) m.step();
    return m.step_start();
}

TEST(ZxCablePeer, AReadSeesTheZ80sWriteOnceTheWritingInstructionHasBegunBeforeIt) {
    const std::uint64_t t_b = raise_start();
    ASSERT_GT(t_b, 400u);
    // Operation n happens at n * access; it sees the line once n * access > t_b.
    for (std::uint32_t access_ns : {1000u, 250u, 4000u, 1234u}) {
        SCOPED_TRACE(access_ns);
        Machine machine;
        zxtest::load(machine, RAISE_DATA);
        SpectrumPort port(machine, access_ns);
        const double access_t = access_ns * 3.5 / 1000;
        // Both lines float high until the set-up, then both are low.
        std::uint64_t n = 1;
        while (port.read_status() != SpectrumPort::status_of(1) && n < 100'000) ++n;
        EXPECT_GT(static_cast<double>(n) * access_t, static_cast<double>(t_b));
        EXPECT_LE(static_cast<double>(n - 1) * access_t, static_cast<double>(t_b));
        EXPECT_EQ(port.read_status(), SpectrumPort::status_of(1)) << "data on status bit 3";
    }
}

TEST(ZxCablePeer, TheSpectrumsDataLineReachesThePcItsSkewLater) {
    // The data line's rise seen 40 T-states later by the PC's reads, and at
    // once when the clock is the later line (the data line then has no delay).
    const std::uint64_t t_b = raise_start();
    for (double skew : {40.0, -40.0}) {
        SCOPED_TRACE(skew);
        Machine machine;
        zxtest::load(machine, RAISE_DATA);
        SpectrumPort port(machine, 1000);
        port.set_line_timing({skew, 0, 0});
        // Both lines float high until the set-up drops them (the clock and
        // the data each in its time), then the data line rises.
        std::uint64_t n = 1;
        while (port.read_status() != SpectrumPort::status_of(0) && n < 100'000) ++n;
        while (port.read_status() != SpectrumPort::status_of(1) && n < 100'000) ++n;
        const double seen_t = static_cast<double>(port.counts().operations) * 3.5;
        const double due = static_cast<double>(t_b) + (skew > 0 ? skew : 0);
        EXPECT_GT(seen_t, due);
        EXPECT_LE(seen_t, due + 3.5 + 23) << "within an operation and the writing instruction";
    }
}

// Copies the PC's lines to its own: what a Z80 answer loop does.
const std::string ECHO = zxtest::echo_source();

TEST(ZxCablePeer, TheZ80SeesAPcWriteFromItsNextInstructionOn) {
    Machine machine;
    zxtest::load(machine, ECHO);
    SpectrumPort port(machine);
    for (int i = 0; i < 100; ++i) port.read_status();  // past the set-up
    ASSERT_EQ(port.read_status(), 0);
    port.write_data(2);
    // One turn of the loop is 83 T-states: 24 operations of 3.5 T-states,
    // and the write may come just after the loop's IN.
    int reads = 0;
    while (port.read_status() != SpectrumPort::status_of(2) && reads < 1000) ++reads;
    EXPECT_LE(reads, 2 * 83 / 3.5 + 1);
    EXPECT_GE(reads, 1);
}

// A program whose lines depend on the PC's, on its own counts, and whose
// loop takes longer while the PC's clock is high; it writes memory as it
// goes, so that going back must undo that too.
const std::string BUSY = std::string(AY_INIT) + R"(
        ld de,0
        ld ix,0x8000
loop:   ld b,0xff
        in a,(c)
        ld (ix+1),a
        and 0x10
        rrca
        rrca
        rrca
        rrca
        ld l,a
        inc de
        ld a,d
        and 2
        or l
        or 0x30
        ld b,0xbf
        out (c),a
        ld (ix+0),e
        inc ix
        ld a,ixh
        and 0x3f
        or 0x80
        ld ixh,a
        ld b,0xff
        in a,(c)
        and 0x20
        jr z,loop
        ld h,0x30
spin:   dec h
        jr nz,spin
        jr loop)";

// The PC's side: a seeded mix of single operations, new writes and long
// polls of a waiting line.
struct PcStep {
    bool write;
    std::uint8_t value;
    std::uint32_t reads;  // when not a write: this many reads in a row
};

std::vector<PcStep> pc_script(std::uint64_t seed, std::size_t steps) {
    std::vector<PcStep> out;
    std::uint64_t x = seed;
    auto next = [&x] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(x >> 33);
    };
    std::uint8_t last = 0;
    for (std::size_t i = 0; i < steps; ++i) {
        const std::uint32_t r = next() % 100;
        if (r < 30) {
            // Mostly new values; sometimes the same one again.
            last = r < 25 ? static_cast<std::uint8_t>(next() % 4) : last;
            out.push_back({true, last, 0});
        } else {
            out.push_back({false, 0, r < 90 ? 1 + next() % 40 : 1 + next() % 20'000});
        }
    }
    return out;
}

// Version 1: every operation goes to the port.
std::vector<std::uint8_t> lock_step(SpectrumPort& port, const std::vector<PcStep>& script) {
    std::vector<std::uint8_t> seen;
    for (const PcStep& s : script) {
        if (s.write) {
            port.write_data(s.value);
            continue;
        }
        for (std::uint32_t i = 0; i < s.reads; ++i) seen.push_back(port.read_status());
    }
    return seen;
}

// Version 2 as tov keeps it: reads and same-value writes under a lease are
// answered without the port, and reported before the next message.
std::vector<std::uint8_t> leased(SpectrumPort& port, const std::vector<PcStep>& script) {
    std::vector<std::uint8_t> seen;
    std::uint32_t left = 0, reads = 0, writes = 0;
    std::uint8_t answer = 0, written = 0;
    auto report = [&] {
        if (reads + writes != 0) port.pass(reads, writes);
        reads = writes = left = 0;
    };
    for (const PcStep& s : script) {
        if (s.write) {
            if (left != 0 && s.value == written) {
                ++writes;
                --left;
                continue;
            }
            report();
            port.write_data(s.value);
            written = s.value;
            continue;
        }
        for (std::uint32_t i = 0; i < s.reads; ++i) {
            if (left != 0) {
                ++reads;
                --left;
                seen.push_back(answer);
                continue;
            }
            report();
            answer = port.read_status();
            left = port.lease();
            seen.push_back(answer);
        }
    }
    report();
    return seen;
}

TEST(ZxCablePeer, LeasesGiveTheSessionThatLockStepGives) {
    // The third run has noise on the Z80's inputs, which the program keeps
    // in memory: going back must restore the noise as well.
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const std::vector<PcStep> script = pc_script(seed, 5'000);
        Machine a, b;
        zxtest::load(a, BUSY);
        zxtest::load(b, BUSY);
        if (seed == 3) {
            a.set_noise(99);
            b.set_noise(99);
        }
        SpectrumPort one(a), two(b);
        const std::vector<std::uint8_t> seen_one = lock_step(one, script);
        const std::vector<std::uint8_t> seen_two = leased(two, script);
        ASSERT_EQ(seen_one.size(), seen_two.size());
        std::size_t first_difference = seen_one.size();
        for (std::size_t i = 0; i < seen_one.size() && first_difference == seen_one.size(); ++i)
            if (seen_one[i] != seen_two[i]) first_difference = i;
        EXPECT_EQ(first_difference, seen_one.size()) << "read " << first_difference << " of " << seen_one.size();
        // The machines end in the same state; a lease's run ahead that was
        // kept is committed first.
        one.read_status();
        two.read_status();
        EXPECT_EQ(a.t_states(), b.t_states());
        EXPECT_EQ(a.reg(Reg::pc), b.reg(Reg::pc));
        EXPECT_EQ(a.reg(Reg::de), b.reg(Reg::de));
        int differing = 0;
        for (int address = 0x8000; address < 0xC000; ++address)
            differing += a.peek(static_cast<std::uint16_t>(address)) != b.peek(static_cast<std::uint16_t>(address));
        EXPECT_EQ(differing, 0);
        // Both paths were taken: leases kept and runs ahead undone.
        EXPECT_GT(two.counts().leases, 100u);
        EXPECT_GT(two.counts().rollbacks, 100u);
        EXPECT_EQ(one.counts().operations, two.counts().operations);
    }
}

TEST(ZxCablePeer, NoiseFillsTheStatusBitsWithoutALineAndLeasesGoOn) {
    Machine machine;
    zxtest::load(machine, ECHO);
    SpectrumPort port(machine);
    port.set_noise(5);
    std::set<int> noise;
    std::uint32_t leased = 0;
    for (int turn = 0; turn < 400; ++turn) {
        const std::uint8_t lines = static_cast<std::uint8_t>(turn / 100);  // 0, 1, 2, 3: held 100 reads each
        port.write_data(lines);
        std::uint8_t status = 0;
        for (int read = 0; read < 99; ++read) status = port.read_status();
        EXPECT_EQ(status & (STATUS_DATA | STATUS_CLOCK), SpectrumPort::status_of(lines)) << turn;
        noise.insert(status & STATUS_UNUSED);
        leased += port.lease();
    }
    EXPECT_GT(noise.size(), 32u);
    EXPECT_GT(leased, 0u) << "noise does not stop the leases";
}

TEST(ZxCablePeer, ALeaseStopsAtTheEndOfTheRunAndAtATrdosCall) {
    struct {
        const char* title;
        std::string source;
    } cases[] = {
        {"HALT with interrupts off", std::string(AY_INIT) + "ld d,200\nd1: dec d\njr nz,d1\nhalt"},
        {"a TR-DOS call", std::string(AY_INIT) + "ld d,200\nd1: dec d\njr nz,d1\nld c,1\nxor a\ncall 0x3d13\nhalt"},
    };
    struct NoDisk : Trap {
        std::uint64_t serve(Machine& m) override {
            served_at = m.t_states();
            const std::uint16_t sp = m.reg(Reg::sp);
            m.set_reg(Reg::pc, static_cast<std::uint16_t>(m.peek(sp) | m.peek(static_cast<std::uint16_t>(sp + 1)) << 8));
            m.set_reg(Reg::sp, static_cast<std::uint16_t>(sp + 2));
            return 10;
        }
        std::uint64_t served_at = 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Machine machine;
        NoDisk trap;
        machine.set_trap(&trap);
        zxtest::load(machine, c.source);
        SpectrumPort port(machine);
        while (port.read_status() != 0) {
        }
        // Leases until the halt or the call: none of them serves the call
        // or ends the run, and the read after the last one finds it done.
        int round_trips = 0;
        for (; round_trips < 100; ++round_trips) {
            const std::uint32_t lease = port.lease();
            EXPECT_EQ(trap.served_at, 0u) << "a call is never served while running ahead";
            EXPECT_FALSE(port.ended());
            ASSERT_GT(lease, 0u);
            port.pass(lease, 0);
            port.read_status();
            if (port.ended() || trap.served_at != 0) break;
        }
        EXPECT_EQ(port.ended(), c.title[0] == 'H');
        EXPECT_EQ(trap.served_at != 0, c.title[0] == 'a');
        // The horizon doubles from the shortest each time a lease is used
        // whole: the delay's 3,200 T-states take that many leases.
        int leases = 0;
        for (std::uint64_t reach = 0, horizon = SHORTEST_HORIZON; reach < 3200; reach += horizon, horizon *= 2) ++leases;
        EXPECT_LE(round_trips + 1, leases);
    }
}

}  // namespace
}  // namespace tov::zx
