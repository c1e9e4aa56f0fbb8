// The emulated Spectrum: a Z80 (libz80ex) at 3.5 MHz with the 48K memory
// map, its T-states counted, the ULA's keyboard port, and the cable's
// interface on the AY sound chip's register 14 (the KEYPAD socket) or on a
// TTL input port and output latch.
//
// 0x0000-0x3FFF is ROM that holds 0xFF everywhere (no ROM image exists
// here) and ignores writes; 0x4000-0xFFFF is RAM. A trap stands at the
// TR-DOS entry: when an instruction would begin at its address, the trap
// serves the call instead.
//
// The lines, as this file names them: the PC's lines are the PC's data
// register bits 0 (data) and 1 (clock); the Spectrum's lines are bit 0
// (data) and bit 1 (clock) of what the Spectrum drives.
//  - AY: OUT (0xFFFD) selects a register (A15, A14 high, A1 low), OUT
//    (0xBFFD) writes it (A15 high, A14 low, A1 low), IN (0xFFFD) reads it.
//    Register 14 bits 0 and 1 are the Spectrum's data and clock while
//    register 7 bit 6 makes port A an output; as an input the port's pins
//    float high, so both lines read high. Reading register 14 gives the PC's
//    data and clock on bits 4 and 5 and the latch on the other bits. While
//    port A is an output its latch drives those two pins as well: a latch
//    bit 4 or 5 of 0 holds its pin low, so the PC's line reads 0 there.
//  - TTL: IN from any port with A5 low gives the PC's data and clock on bits
//    0 and 1, 0 on the others; OUT to port 0xFB (low byte; the Covox latch
//    of the Pentagon and its kin) sets the latch whose bits 0 and 1 are the
//    Spectrum's data and clock.
// With noise on, the bits of those reads that carry no line are random.
//
// Running ahead and back: begin_scout() remembers the machine's state;
// what runs after it can be undone by rollback() (the CPU's whole state,
// the ports' and every memory write) or kept by commit(). The cable peer
// runs ahead to find how long the Spectrum's lines stay as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct _z80_cpu_context;

namespace tov::zx {

inline constexpr std::uint64_t Z80_HZ = 3'500'000;
inline constexpr std::uint64_t FRAME_T_STATES = 69'888;
// The 48K's interrupt: at the start of each frame, held for 32 T-states.
inline constexpr std::uint64_t INT_LENGTH = 32;
inline constexpr std::uint16_t TRDOS_ENTRY = 0x3D13;
inline constexpr std::uint16_t RAM_START = 0x4000;
inline constexpr std::size_t SCREEN_BYTES = 6912;  // bitmap 6144, attributes 768
inline constexpr std::uint8_t AY_PORT_A = 14;
inline constexpr std::uint8_t AY_MIXER = 7;
inline constexpr std::uint8_t AY_PORT_A_OUTPUT = 0x40;
inline constexpr std::uint8_t TTL_LATCH_PORT = 0xFB;
inline constexpr std::uint8_t LINE_DATA_BIT = 0x01;
inline constexpr std::uint8_t LINE_CLOCK_BIT = 0x02;
inline constexpr std::uint8_t LINES = LINE_DATA_BIT | LINE_CLOCK_BIT;

enum class Interface : std::uint8_t { ay, ttl };

// The keys held down at a T-state: for each half-row (0: CAPS SHIFT-V at
// A8 ... 7: SPACE-B at A15) the keys down as bits 0-4, set = pressed.
class Keyboard {
public:
    virtual ~Keyboard() = default;
    virtual std::array<std::uint8_t, 8> rows_at(std::uint64_t t_states) const = 0;
};

class Machine;

// Serves a call at the trap's address: works on the machine's registers and
// memory, returns as RET would, and gives the T-states the call took.
class Trap {
public:
    virtual ~Trap() = default;
    virtual std::uint64_t serve(Machine& machine) = 0;
};

enum class Reg : std::uint8_t { af, bc, de, hl, ix, iy, sp, pc };

class Machine {
public:
    explicit Machine(Interface interface = Interface::ay);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Puts `size` bytes at `org` and starts the Z80 there with SP = org and
    // interrupts off. False when they do not fit in RAM.
    bool load(const std::uint8_t* bytes, std::size_t size, std::uint16_t org);
    void set_keyboard(const Keyboard* keyboard) { keyboard_ = keyboard; }
    void set_trap(Trap* trap) { trap_ = trap; }
    // Random bits on the input bits that carry no line, from `seed`.
    void set_noise(std::uint64_t seed);
    // Every access to 0x4000-0x7FFF and every port access waits the most
    // the ULA can make it wait (6 T-states): the slowest a real machine runs.
    void set_worst_contention(bool on) { worst_contention_ = on; }
    // A screen taken when the machine reaches each of these frames' start.
    void take_screens_at(const std::vector<std::uint64_t>& frames);

    // Executes one instruction (with its prefixes), or serves the trap, or
    // accepts the frame's interrupt.
    void step();
    // Runs until the T-state count reaches `t_states` (at an instruction's
    // end) or the machine ends.
    void run_until(std::uint64_t t_states);
    bool at_trap() const;
    // HALT with interrupts off: the program's deliberate end.
    bool halted() const;

    std::uint64_t t_states() const { return state_.t; }
    // When the last step began.
    std::uint64_t step_start() const { return state_.step_start; }

    void set_pc_lines(std::uint8_t lines) { state_.pc_lines = lines & LINES; }
    std::uint8_t pc_lines() const { return state_.pc_lines; }
    std::uint8_t spectrum_lines() const;
    std::uint8_t border() const { return state_.border; }

    std::uint8_t peek(std::uint16_t address) const { return memory_[address]; }
    // Writes RAM (ROM stays as it is); recorded while scouting.
    void poke(std::uint16_t address, std::uint8_t value);
    const std::uint8_t* screen() const { return memory_.data() + RAM_START; }
    // The screen taken at take_screens_at's i-th frame; null when the run
    // has not reached it.
    const std::uint8_t* screen_taken(std::size_t i) const;

    std::uint16_t reg(Reg r) const;
    void set_reg(Reg r, std::uint16_t value);
    bool interrupts_enabled() const;

    void begin_scout();
    void commit();
    void rollback();
    bool scouting() const { return scouting_; }

    // For the CPU's callbacks.
    std::uint8_t read_memory(std::uint16_t address);
    void write_memory(std::uint16_t address, std::uint8_t value);
    std::uint8_t read_port(std::uint16_t port);
    void write_port(std::uint16_t port, std::uint8_t value);

private:
    static constexpr std::size_t MAX_SCREENS = 16;
    // Everything besides the CPU and memory that a rollback restores.
    struct State {
        std::uint64_t t = 0;
        std::uint64_t step_start = 0;
        std::uint64_t next_int_frame = 0;
        std::uint64_t noise = 0;
        std::array<std::uint8_t, 16> ay{};
        std::uint8_t ay_selected = 0;
        std::uint8_t ttl_latch = 0;
        std::uint8_t border = 0;
        std::uint8_t pc_lines = 0;
        std::uint16_t screens_taken = 0;  // bit i: screen i taken
    };
    struct Written {
        std::uint16_t address;
        std::uint8_t old;
    };

    std::uint8_t noise_bits(std::uint8_t mask);
    void contend(std::uint16_t address);
    void take_screens();

    _z80_cpu_context* cpu_;
    std::vector<std::uint8_t> cpu_saved_;
    std::size_t cpu_size_;
    Interface interface_;
    std::array<std::uint8_t, 0x10000> memory_{};
    State state_;
    State saved_;
    std::vector<Written> journal_;
    bool scouting_ = false;
    bool noise_ = false;
    bool worst_contention_ = false;
    const Keyboard* keyboard_ = nullptr;
    Trap* trap_ = nullptr;
    std::vector<std::uint64_t> screen_frames_;
    std::vector<std::array<std::uint8_t, SCREEN_BYTES>> screens_;
    // T-states of waits that the callbacks of the step under way added.
    std::uint64_t waits_ = 0;
};

}  // namespace tov::zx
