// The emulated Spectrum: a Z80 (libz80ex) at 3.5 MHz with the 48K memory
// map, its T-states counted, the ULA's keyboard port and its memory
// contention, and the cable's interface on the AY sound chip's register 14
// (the KEYPAD socket) or on a TTL input port and output latch.
//
// Contention, as the model chooses (Model): on the Sinclair 48K and 128K
// the ULA holds up each access to 0x4000-0x7FFF, and each port access with
// A0 low or its high byte in 0x40-0x7F, that falls in the 128 T-states of a
// display line's fetches (lines 64-255 of the frame) by 6, 5, 4, 3, 2, 1, 0,
// 0 T-states as the access's T-state goes through each eight; the 48K's
// first contended T-state is 14,335 of a 69,888 frame of 224-T-state
// lines, the 128K's 14,361 of 70,908 with lines of 228. The Pentagon has
// none. The access's T-state is the one libz80ex gives for the bus cycle;
// cycles where the CPU holds an address on the bus without reading it are
// not held up (they hardly occur in the timed loops).
//
// The PC's lines reach the Z80 through line drivers: a PC write takes
// effect on each line at the write's time plus that line's delay, plus a
// slew of up to `slew` drawn for each change, and a read sees a line as it
// is at the T-state of the read's bus cycle. So a write lands anywhere in an
// IN, and the data line may change after the clock or before it.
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
//    0 and 1, 0 on the others; a standard Kempston port inverts them (a
//    line high reads 0, Interface::ttl), a plain buffer does not
//    (Interface::ttl_plain). OUT to port 0xFB (low byte; the Covox latch of
//    the Pentagon and its kin) sets the latch whose bits 0 and 1 are the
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

enum class Interface : std::uint8_t { ay, ttl, ttl_plain };
enum class Model : std::uint8_t { zx48, zx128, pentagon };

// How the PC's lines reach the Z80, in T-states: the data line's delay
// after the clock's (negative: it changes first) and the most slew of a change.
struct LineTiming {
    double data_after_clock = 0;
    double slew = 0;
    std::uint64_t seed = 0;
};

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
    void set_model(Model model) { model_ = model; }
    void set_line_timing(const LineTiming& timing) { timing_ = timing; }
    // The T-states the ULA holds up a contended access at T-state t.
    std::uint64_t ula_delay(std::uint64_t t) const;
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

    // The PC writes `lines` at `at_milli_t` (thousandths of a T-state; the
    // machine's T-state count when left out): each line changes at that
    // time plus its delay.
    void set_pc_lines(std::uint8_t lines);
    void set_pc_lines(std::uint8_t lines, std::uint64_t at_milli_t);
    // What the PC last wrote, and what the Z80 would read at a T-state.
    std::uint8_t pc_lines() const { return state_.pc_lines; }
    std::uint8_t pc_lines_seen(std::uint64_t t_states);
    std::uint8_t spectrum_lines() const;
    std::uint8_t border() const { return state_.border; }
    std::uint8_t ay_register(std::uint8_t r) const { return state_.ay[r & 0x0F]; }

    std::uint8_t peek(std::uint16_t address) const { return memory_[address]; }
    // Writes RAM (ROM stays as it is); recorded while scouting.
    void poke(std::uint16_t address, std::uint8_t value);
    const std::uint8_t* screen() const { return memory_.data() + RAM_START; }
    // The screen taken at take_screens_at's i-th frame; null when the run
    // has not reached it.
    const std::uint8_t* screen_taken(std::size_t i) const;

    std::uint16_t reg(Reg r) const;
    void set_reg(Reg r, std::uint16_t value);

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
    // A change of one PC line on its way to the Z80.
    struct LineChange {
        std::uint64_t at_milli_t;
        std::uint8_t line;
        std::uint8_t value;
    };
    static constexpr std::size_t MAX_CHANGES = 16;
    struct State {
        std::uint64_t t = 0;
        std::uint64_t step_start = 0;
        std::uint64_t next_int_frame = 0;
        std::uint64_t noise = 0;
        std::array<std::uint8_t, 16> ay{};
        std::uint8_t ay_selected = 0;
        std::uint8_t ttl_latch = 0;
        std::uint8_t border = 0;
        std::uint8_t pc_lines = 0;        // as the PC wrote them
        std::uint8_t pc_lines_seen = 0;   // as they have reached the Z80
        std::uint64_t pc_writes = 0;
        std::array<LineChange, MAX_CHANGES> changes{};
        std::uint8_t change_count = 0;
        std::uint16_t screens_taken = 0;  // bit i: screen i taken
    };
    struct Written {
        std::uint16_t address;
        std::uint8_t old;
    };

    std::uint8_t noise_bits(std::uint8_t mask);
    // The T-state of the bus cycle under way.
    std::uint64_t now() const;
    void contend(std::uint16_t address);
    void contend_port(std::uint16_t port);
    void schedule(std::uint8_t line, std::uint8_t value, std::uint64_t at_milli_t);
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
    Model model_ = Model::pentagon;  // tov-zx chooses its own default
    LineTiming timing_;
    const Keyboard* keyboard_ = nullptr;
    Trap* trap_ = nullptr;
    std::vector<std::uint64_t> screen_frames_;
    std::vector<std::array<std::uint8_t, SCREEN_BYTES>> screens_;
    // T-states of waits that the callbacks of the step under way added, and
    // of the prefixes that went before its opcode.
    std::uint64_t waits_ = 0;
    std::uint64_t prefix_t_ = 0;
};

}  // namespace tov::zx
