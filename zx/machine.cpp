/*
 * Emulates a Spectrum around the z80ex CPU core. step() runs one interrupt, trap or instruction,
 * during which z80ex calls back into the memory and port methods; these add contention to waits_,
 * and step() adds that to the clock. The PC's lines come in through set_pc_lines() as timed
 * changes, and read_port() sees them once they are due. What a run changes lies in the CPU's
 * block, state_ and memory_, so begin_scout() can mark a point to which rollback() returns, while
 * commit() keeps the run.
 */
#include "zx/machine.h"

#include <malloc.h>
#include <z80ex/z80ex.h>

#include <algorithm>
#include <cstring>

namespace tov::zx {

namespace {

// The user pointer is the `this` that the constructor gives to z80ex_create.
Machine& machine_of(void* user) { return *static_cast<Machine*>(user); }

Z80EX_BYTE on_read_memory(Z80EX_CONTEXT*, Z80EX_WORD address, int, void* user) {
    return machine_of(user).read_memory(address);
}
void on_write_memory(Z80EX_CONTEXT*, Z80EX_WORD address, Z80EX_BYTE value, void* user) {
    machine_of(user).write_memory(address, value);
}
Z80EX_BYTE on_read_port(Z80EX_CONTEXT*, Z80EX_WORD port, void* user) { return machine_of(user).read_port(port); }
void on_write_port(Z80EX_CONTEXT*, Z80EX_WORD port, Z80EX_BYTE value, void* user) {
    machine_of(user).write_port(port, value);
}
// The bus holds 0xFF while the interrupt is acknowledged (IM 2's vector low byte).
Z80EX_BYTE on_interrupt_vector(Z80EX_CONTEXT*, void*) { return 0xFF; }

// The AY's ports as the 128K decodes them: A15 and A1 always, A14 tells them apart.
constexpr std::uint16_t AY_DECODE = 0xC002;
// Port 0xFFFD masked with AY_DECODE gives 0xC000 and selects or reads a register; 0xBFFD gives
// 0x8000 and writes one.
constexpr std::uint16_t AY_SELECT = 0xC000;
constexpr std::uint16_t AY_WRITE = 0x8000;
// The Kempston-style input: A5 low.
constexpr std::uint16_t TTL_INPUT_DECODE = 0x0020;
// The PC's lines sit on other bits at the AY's port than in LINES, so read_port() moves them over.
constexpr std::uint8_t AY_PC_DATA = 0x10;
constexpr std::uint8_t AY_PC_CLOCK = 0x20;
constexpr std::uint8_t KEY_BITS = 0x1F;
// The largest wait in ula_delay()'s pattern, charged everywhere when the worst case is asked for.
constexpr std::uint64_t MOST_CONTENTION = 6;

// The SplitMix64 generator. It moves the caller's state on, so a state kept in state_ goes back
// with a rollback and gives the same numbers again.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Indexed by the value of a Reg, so the order here must be that of the enumeration.
const Z80_REG_T REGS[] = {regAF, regBC, regDE, regHL, regIX, regIY, regSP, regPC};

}  // namespace

Machine::Machine(Interface interface) : interface_(interface) {
    cpu_ = z80ex_create(on_read_memory, this, on_write_memory, this, on_read_port, this, on_write_port, this,
                        on_interrupt_vector, this);
    // z80ex keeps a CPU's whole state, the registers and the inner ones
    // (MEMPTR, the halt, prefix and EI states) alike, in the one block that
    // z80ex_create allocates, with no pointer into the block itself: a copy
    // of the block is a snapshot of the CPU.
    cpu_size_ = ::malloc_usable_size(cpu_);
    cpu_saved_.resize(cpu_size_);
    memory_.fill(0);
    // Below RAM_START the memory reads as 0xFF, and poke() lets no write change it.
    std::memset(memory_.data(), 0xFF, RAM_START);
}

Machine::~Machine() { z80ex_destroy(cpu_); }

bool Machine::load(const std::uint8_t* bytes, std::size_t size, std::uint16_t org) {
    // Compares the size with the room left above org, so no sum can overflow. The copy below
    // bypasses the journal, so a rollback would not undo a load.
    if (org < RAM_START || size > memory_.size() - org) return false;
    std::memcpy(memory_.data() + org, bytes, size);
    // The reset comes first, since it would wipe the registers set below.
    z80ex_reset(cpu_);
    z80ex_set_reg(cpu_, regPC, org);
    // The stack grows down from just under the program.
    z80ex_set_reg(cpu_, regSP, org);
    z80ex_set_reg(cpu_, regIFF1, 0);
    z80ex_set_reg(cpu_, regIFF2, 0);
    return true;
}

void Machine::set_noise(std::uint64_t seed) {
    noise_ = true;
    // The seed is kept in state_, so a rollback rewinds the noise too.
    state_.noise = seed;
}

void Machine::take_screens_at(const std::vector<std::uint64_t>& frames) {
    screen_frames_.assign(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), MAX_SCREENS)));
    screens_.resize(screen_frames_.size());
}

// Null for an index out of range and for a screen whose frame has not come yet.
const std::uint8_t* Machine::screen_taken(std::size_t i) const {
    return i < screens_.size() && (state_.screens_taken >> i & 1) ? screens_[i].data() : nullptr;
}

// Takes each screen at the end of the first step that reaches its frame. The marks are in state_
// but the pictures are not: after a rollback a mark is clear again, and the second run writes over
// the picture.
void Machine::take_screens() {
    for (std::size_t i = 0; i < screen_frames_.size(); ++i) {
        if ((state_.screens_taken >> i & 1) || state_.t < screen_frames_[i] * FRAME_T_STATES) continue;
        std::memcpy(screens_[i].data(), screen(), SCREEN_BYTES);
        state_.screens_taken = static_cast<std::uint16_t>(state_.screens_taken | 1u << i);
    }
}

bool Machine::at_trap() const { return trap_ != nullptr && z80ex_get_reg(cpu_, regPC) == TRDOS_ENTRY; }

// With interrupts off nothing in step() can wake a halted CPU, so this is the end of the run.
bool Machine::halted() const { return z80ex_doing_halt(cpu_) && z80ex_get_reg(cpu_, regIFF1) == 0; }

void Machine::step() {
    // Lets a caller tell when the last step began, after state_.t has moved past it.
    state_.step_start = state_.t;
    const std::uint64_t frame_start = state_.next_int_frame * FRAME_T_STATES;
    if (state_.t >= frame_start) {
        // The frame's interrupt: taken while it is held, if the CPU lets it.
        ++state_.next_int_frame;
        if (state_.t < frame_start + INT_LENGTH) {
            // now() adds both counters to state_.t, so they start from zero before the CPU runs.
            waits_ = 0;
            prefix_t_ = 0;
            const int taken = z80ex_int(cpu_);
            if (taken > 0) {
                state_.t += static_cast<std::uint64_t>(taken) + waits_;
                take_screens();
                return;
            }
        }
        // Later frames' interrupts, when a trap took the machine past them.
        state_.next_int_frame = state_.t / FRAME_T_STATES + 1;
    }
    if (at_trap()) {
        state_.t += trap_->serve(*this);
    } else {
        waits_ = 0;
        prefix_t_ = 0;
        // z80ex runs a prefix byte as a step of its own. Going on until the last one was no prefix
        // keeps an interrupt or a snapshot from splitting an instruction.
        do {
            prefix_t_ += static_cast<std::uint64_t>(z80ex_step(cpu_));
        } while (z80ex_last_op_type(cpu_) != 0);
        state_.t += prefix_t_ + waits_;
        prefix_t_ = 0;
    }
    take_screens();
}

void Machine::run_until(std::uint64_t t_states) {
    while (state_.t < t_states && !halted()) step();
}

std::uint8_t Machine::spectrum_lines() const {
    // The interfaces other than the AY drive the lines from the latch that write_port() fills.
    if (interface_ != Interface::ay) return state_.ttl_latch & LINES;
    if ((state_.ay[AY_MIXER] & AY_PORT_A_OUTPUT) == 0) return LINES;  // the inputs' pins float high
    return state_.ay[AY_PORT_A] & LINES;
}

void Machine::poke(std::uint16_t address, std::uint8_t value) {
    if (address < RAM_START) return;
    // Notes the old byte before it is lost. The CPU's writes come through here as well, so
    // rollback() can undo them.
    if (scouting_) journal_.push_back({address, memory_[address]});
    memory_[address] = value;
}

std::uint16_t Machine::reg(Reg r) const { return z80ex_get_reg(cpu_, REGS[static_cast<int>(r)]); }

void Machine::set_reg(Reg r, std::uint16_t value) { z80ex_set_reg(cpu_, REGS[static_cast<int>(r)], value); }

// Marks the point to which rollback() returns. Memory is not copied but journalled from here on,
// which keeps short runs ahead cheap. A second call before commit() or rollback() moves the mark
// to the present.
void Machine::begin_scout() {
    std::memcpy(cpu_saved_.data(), cpu_, cpu_size_);
    saved_ = state_;
    journal_.clear();
    scouting_ = true;
}

void Machine::commit() {
    journal_.clear();
    scouting_ = false;
}

void Machine::rollback() {
    // Copies into the same block, so cpu_ stays valid.
    std::memcpy(cpu_, cpu_saved_.data(), cpu_size_);
    state_ = saved_;
    // Newest first, so a byte written more than once ends at its oldest value: after 1, 2, 3 the
    // journal holds 1 and 2, and the undo writes 2 and then 1.
    for (auto w = journal_.rbegin(); w != journal_.rend(); ++w) memory_[w->address] = w->old;
    journal_.clear();
    scouting_ = false;
}

// The time of a bus access in the middle of an instruction: its start, the prefixes already run,
// the T-states into the present opcode, and the waits so far.
std::uint64_t Machine::now() const {
    return state_.t + prefix_t_ + static_cast<std::uint64_t>(z80ex_op_tstate(cpu_)) + waits_;
}

std::uint64_t Machine::ula_delay(std::uint64_t t) const {
    if (model_ == Model::pentagon) return 0;
    const bool is48 = model_ == Model::zx48;
    const std::uint64_t frame = is48 ? 69'888 : 70'908, first = is48 ? 14'335 : 14'361, line = is48 ? 224 : 228;
    const std::uint64_t in_frame = t % frame;
    // Waits come only while the 192 picture lines are drawn.
    if (in_frame < first || in_frame >= first + 192 * line) return 0;
    const std::uint64_t in_line = (in_frame - first) % line;
    // The rest of the line is border and blanking, where the ULA leaves memory alone.
    if (in_line >= 128) return 0;
    constexpr std::uint8_t PATTERN[8] = {6, 5, 4, 3, 2, 1, 0, 0};
    // On the 48K, T-state 14,569 is 234 after the first wait, so it is 10 into the second line; 10
    // % 8 = 2 gives a wait of 4.
    return PATTERN[in_line % 8];
}

void Machine::contend(std::uint16_t address) {
    if (address < RAM_START || address >= 0x8000) return;
    waits_ += worst_contention_ ? MOST_CONTENTION : ula_delay(now());
}

void Machine::contend_port(std::uint16_t port) {
    if (worst_contention_) {
        waits_ += MOST_CONTENTION;
    } else if ((port & 1) == 0 || (port >> 8 & 0xC0) == 0x40) {
        waits_ += ula_delay(now());
    }
}

// If a rise is queued for 9000 and the fall after it works out at 8500, the fall is moved to 9000
// and, being later in the queue, still has the last word.
void Machine::schedule(std::uint8_t line, std::uint8_t value, std::uint64_t at_milli_t) {
    // A line's changes reach the Z80 in the order they were made.
    for (std::size_t i = 0; i < state_.change_count; ++i)
        if (state_.changes[i].line == line) at_milli_t = std::max(at_milli_t, state_.changes[i].at_milli_t);
    if (state_.change_count == MAX_CHANGES) {
        // Far more than the PC can write within a line's delay: the oldest is due.
        state_.pc_lines_seen = static_cast<std::uint8_t>((state_.pc_lines_seen & ~state_.changes[0].line) | state_.changes[0].value);
        std::copy(state_.changes.begin() + 1, state_.changes.end(), state_.changes.begin());
        --state_.change_count;
    }
    state_.changes[state_.change_count++] = {at_milli_t, line, value};
}

void Machine::set_pc_lines(std::uint8_t lines) { set_pc_lines(lines, state_.t * 1000); }

void Machine::set_pc_lines(std::uint8_t lines, std::uint64_t at_milli_t) {
    lines &= LINES;
    const std::uint8_t changed = static_cast<std::uint8_t>(lines ^ state_.pc_lines);
    state_.pc_lines = lines;
    ++state_.pc_writes;
    // Seeded from the count of writes, which is in state_, so a write repeated after a rollback
    // draws the same slew.
    std::uint64_t draw = timing_.seed ^ state_.pc_writes;
    for (std::uint8_t line : {LINE_CLOCK_BIT, LINE_DATA_BIT}) {
        if ((changed & line) == 0) continue;
        double delay = line == LINE_DATA_BIT ? timing_.data_after_clock : 0;
        if (timing_.data_after_clock < 0) delay -= timing_.data_after_clock;  // the clock is the later one
        delay += timing_.slew * static_cast<double>(splitmix(draw) % 1001) / 1000;
        schedule(line, lines & line, at_milli_t + static_cast<std::uint64_t>(delay * 1000));
    }
}

// Lands the changes due by this time and keeps the rest in order. A change timed at 7500
// thousandths is not seen at T-state 7 but is at 8.
std::uint8_t Machine::pc_lines_seen(std::uint64_t t_states) {
    const std::uint64_t at = t_states * 1000;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < state_.change_count; ++i) {
        const LineChange& c = state_.changes[i];
        if (c.at_milli_t <= at) {
            state_.pc_lines_seen = static_cast<std::uint8_t>((state_.pc_lines_seen & ~c.line) | c.value);
        } else {
            state_.changes[kept++] = c;
        }
    }
    state_.change_count = static_cast<std::uint8_t>(kept);
    return state_.pc_lines_seen;
}

std::uint8_t Machine::read_memory(std::uint16_t address) {
    contend(address);
    return memory_[address];
}

void Machine::write_memory(std::uint16_t address, std::uint8_t value) {
    contend(address);
    poke(address, value);
}

std::uint8_t Machine::noise_bits(std::uint8_t mask) {
    // Without noise nothing is drawn and the bits read as 0.
    return noise_ ? static_cast<std::uint8_t>(splitmix(state_.noise)) & mask : 0;
}

std::uint8_t Machine::read_port(std::uint16_t port) {
    contend_port(port);
    // Comes after contend_port(), so the wait of this very access counts towards what has landed.
    const std::uint8_t seen = pc_lines_seen(now());
    const std::uint8_t pc_data = seen & LINE_DATA_BIT;
    const std::uint8_t pc_clock = seen & LINE_CLOCK_BIT;
    if ((port & 1) == 0) {
        // The ULA: each low address line A8-A15 selects a half-row of keys.
        std::uint8_t down = 0;
        if (keyboard_ != nullptr) {
            const std::array<std::uint8_t, 8> rows = keyboard_->rows_at(state_.t);
            // Several address lines may be low at once, and their rows are then merged: port
            // 0x00FE reads all eight.
            for (int row = 0; row < 8; ++row)
                if ((port >> (8 + row) & 1) == 0) down |= rows[static_cast<std::size_t>(row)];
        }
        // A key that is down reads as 0. With only CAPS SHIFT held, port 0xFEFE gives 0xE0 | 0x1E
        // = 0xFE.
        return static_cast<std::uint8_t>(0xE0 | (~down & KEY_BITS));
    }
    if ((port & AY_DECODE) == AY_SELECT) {
        if (state_.ay_selected != AY_PORT_A || interface_ != Interface::ay) return state_.ay[state_.ay_selected];
        std::uint8_t lines = static_cast<std::uint8_t>((pc_data ? AY_PC_DATA : 0) | (pc_clock ? AY_PC_CLOCK : 0));
        // When the port is an output, a line reads high only if both sides leave it high.
        if (state_.ay[AY_MIXER] & AY_PORT_A_OUTPUT) lines &= state_.ay[AY_PORT_A];
        const std::uint8_t others = static_cast<std::uint8_t>(~(AY_PC_DATA | AY_PC_CLOCK));
        const std::uint8_t rest = noise_ ? noise_bits(others) : state_.ay[AY_PORT_A] & others;
        return static_cast<std::uint8_t>(lines | rest);
    }
    if (interface_ != Interface::ay && (port & TTL_INPUT_DECODE) == 0) {
        // The ttl interface inverts the lines, so a low line reads as 1; the other one passes them
        // as they are.
        const std::uint8_t lines = interface_ == Interface::ttl ? static_cast<std::uint8_t>(~seen & LINES) : seen;
        return static_cast<std::uint8_t>(lines | noise_bits(static_cast<std::uint8_t>(~LINES)));
    }
    return 0xFF;
}

void Machine::write_port(std::uint16_t port, std::uint8_t value) {
    contend_port(port);
    // The tests are separate, as one write can reach several devices: port 0x8000 sets the border
    // and also writes the AY's register.
    if ((port & 1) == 0) state_.border = value & 7;
    // The mask keeps the index within the AY's sixteen registers.
    if ((port & AY_DECODE) == AY_SELECT) state_.ay_selected = value & 0x0F;
    if ((port & AY_DECODE) == AY_WRITE) state_.ay[state_.ay_selected] = value;
    if ((port & 0xFF) == TTL_LATCH_PORT) state_.ttl_latch = value;
}

}  // namespace tov::zx
