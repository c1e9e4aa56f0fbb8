// The services that tov takes from the machine it runs on: the parallel port,
// the clock, the console and keyboard, files and directories, and the command
// interpreter. The core reaches them only through these interfaces, handed
// to it in its session by the program's start, so that
// tests can put a simulated port, a counted clock or a failing disk in their
// place. The Linux implementations live in the rooms beside this file:
// ports/, drives/, text/ and process/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tov {
class Link;
}

namespace tov::host {

// The peer's two lines as a port's status register shows them.
inline constexpr std::uint8_t STATUS_PEER_DATA = 0x08;   // bit 3
inline constexpr std::uint8_t STATUS_PEER_CLOCK = 0x20;  // bit 5

// The three registers of a PC parallel port, as raw register values: the
// status value is passed up as read, control and data values go down as given.
class Port {
public:
    virtual ~Port() = default;
    virtual void write_data(std::uint8_t value) = 0;
    virtual void write_control(std::uint8_t value) = 0;
    virtual std::uint8_t read_status() = 0;
    // Port operations for which every status read is known to give the value
    // of the last one, as long as the data register is written only with its
    // last value and the control register not at all (the virtual cable's
    // lease); 0 when nothing is known, as on a real port.
    virtual std::uint32_t status_known_for() const { return 0; }
};

struct TimeOfDay {
    int hours;    // 0..23
    int minutes;  // 0..59
    int seconds;  // 0..59
};

inline constexpr std::uint16_t IDLE_PAUSE_LIMIT_US = 10000;

class Clock {
public:
    virtual ~Clock() = default;
    // Waits the given number of milliseconds; 0 returns at once.
    virtual void delay_ms(std::uint16_t ms) = 0;
    // A short rest of about `us` microseconds (at most IDLE_PAUSE_LIMIT_US)
    // for the main loop while the line is idle, so that waiting for the peer
    // does not keep a processor busy. It may end early; a host that is to
    // poll without rest returns at once.
    virtual void pause_us(std::uint16_t us) = 0;
    // Local time of day, for log lines.
    virtual TimeOfDay time_of_day() = 0;
    // Wall-clock seconds; only differences are used.
    virtual std::int32_t seconds() = 0;
};

// The console takes CP866 bytes; converting them for the terminal is its job.
// Two kinds of bytes reach it: tov's own layout, where a line feed, carriage
// return or backspace moves the cursor, and text (names, numbers, messages,
// whatever the peer sent), where every byte is a character and no byte can
// act as a terminal control.
class Console {
public:
    virtual ~Console() = default;
    virtual void clear_screen() = 0;
    // Layout bytes: tov's own format strings.
    virtual void write(const char* bytes, std::size_t count) = 0;
    // Text bytes. A console that shows both kinds alike may leave this as it is.
    virtual void write_text(const char* bytes, std::size_t count) { write(bytes, count); }
    // True when a key press is waiting; never blocks.
    virtual bool key_waiting() = 0;
    // One key code, without echo; called only after key_waiting() said true.
    virtual int read_key() = 0;
};

// One directory entry as a directory search gives it: its DOS name (at most
// 8 characters, a dot and at most 3 more; CP866, NUL-terminated) and size.
struct FoundFile {
    char name[13];
    std::uint32_t size;
};

// A file that the peer sent, to be stored: its Hobeta image (the 17-byte
// header, then its sectors, 17 + 256 * S bytes) and the HOBETA setting.
struct ReceivedFile {
    const std::uint8_t* image;
    std::uint32_t size;
    bool hobeta;
};

// Told, by the storing of a received file, the name it is kept under as the
// log shows it (12 characters, blanks included) and the bytes it holds, once
// the file has that name.
class StoreLog {
public:
    virtual ~StoreLog() = default;
    virtual void kept_as(const char* shown_name, std::uint32_t size) = 0;
};

class Files;
// A directory's form of storing a received file: under the first free
// name of the DOS name that its header gives it (the whole image with
// `hobeta` on, as NAME.$T; the data as long as the header says without, as
// NAME.T), trying 37 characters at the collision position of a taken name
// (a blank, the digits, the letters). The file gets its name only when it
// is closed whole; a name that another program takes meanwhile moves it on
// to the next candidate.
bool store_by_name(Files& files, const ReceivedFile& file, StoreLog& log);

// Files and directories in the DOS manner: names are CP866, relative names
// are taken in the current directory of the current drive, and names that
// differ only in letter case are the same name.
class Files {
public:
    virtual ~Files() = default;

    // A handle >= 0, or -1 when the file cannot be opened.
    virtual int open_read(const char* name) = 0;
    // Creates a new file for writing; never opens one that exists.
    // A handle >= 0, or -1 when the name is taken or the file cannot be made.
    virtual int create_new(const char* name) = 0;
    // The file's length in bytes, or -1.
    virtual std::int32_t length(int handle) = 0;
    // The number of bytes read or written, or -1 on an error.
    virtual std::int32_t read(int handle, std::uint8_t* buffer, std::uint32_t count) = 0;
    virtual std::int32_t write(int handle, const std::uint8_t* buffer, std::uint32_t count) = 0;
    // 0 when the file was closed and everything written reached the disk.
    virtual int close(int handle) = 0;
    // 0 when the file was deleted.
    virtual int remove(const char* name) = 0;
    // True when a file or directory of this name exists, in any letter case.
    virtual bool exists(const char* name) = 0;

    // Directory search for normal files matching a DOS mask, which may begin
    // with a drive and directory. 0 and the entry in `found`, or 1 when there
    // is no (further) match.
    virtual int find_first(const char* mask, FoundFile& found) = 0;
    virtual int find_next(FoundFile& found) = 0;

    // The full path of the current directory of the current drive, as
    // C:\DIR\SUB (C:\ for a root), NUL-terminated, cut to fit `capacity`.
    virtual void current_dir(char* out, std::size_t capacity) = 0;
    // Selects drive `number` (0 for A); a number that names no drive changes nothing.
    virtual void select_drive(int number) = 0;
    // 0 when the current directory (of the path's drive) was changed.
    virtual int change_dir(const char* path) = 0;

    // Why the last call failed, when it did: an errno value (ENOSPC for a
    // full disk, EEXIST for a taken name, ...), for the operator's line on
    // stderr. 0 when the call did not fail or the reason is not known. Each
    // of open_read, create_new, length, read, write, close and remove sets it.
    virtual int last_error() const { return 0; }
    // Tells the operator, beside the log, why a call on `name` failed with
    // `error` (last_error right after it): "tov: cannot create
    // C:\GAMES\HELLO.$C: No space left on device" on stderr. Nothing when
    // `error` is 0, and nothing from services that have no operator.
    virtual void report_failure(const char* action, const char* name, int error) {
        (void)action;
        (void)name;
        (void)error;
    }

    // Stores a file the peer sent in the current directory, in the form
    // its drive keeps such files, and tells `log` the name it has there.
    // True when it is stored whole; false when nothing of it is left under
    // any name, with the reason said by report_failure. The form of a
    // directory is store_by_name through these services.
    bool store_received(const ReceivedFile& file, StoreLog& log) { return store_received_through(*this, file, log); }
    // The same, with the storing's own calls (create, write, close, ...)
    // made through `through`: these services or a wrapper around them,
    // which passes its own calls on and this one with itself as `through`.
    virtual bool store_received_through(Files& through, const ReceivedFile& file, StoreLog& log) {
        return store_by_name(through, file, log);
    }
};

// The first name that store_by_name tries for `file` (without its trailing
// blanks, 13 bytes with the NUL): what a report on a failed store names.
void received_name(const ReceivedFile& file, char* name);
// A name as the log shows it: cut or filled with blanks to 12 characters.
void shown_name(const char* name, char* shown);

// The command interpreter.
class Shell {
public:
    virtual ~Shell() = default;
    // Runs one command line (CP866) in the current directory: 0 when the
    // interpreter was started, whatever the command did; -1 when it was not.
    virtual int run(const char* command_line) = 0;
};

// The whole set, as the program's start hands it to the core.
struct Services {
    Port& port;
    Clock& clock;
    Console& console;
    Files& files;
    Shell& shell;
    // The port's own frame-level link, when the port runs the line itself
    // (a board on USB); null when the link runs over `port`'s registers.
    Link* link = nullptr;
};

// Formatted console output (printf conversions d, i, u, x, X, o, c, s and %%
// with flags, width, precision and the lengths h, hh, l, ll and z; no '*'
// width), through `console`.
// The format's own characters go out as layout; what each conversion gives,
// a name from the peer as much as a number, goes out as text.
void print(Console& console, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One character, for the backspaces of the progress counters.
void put_char(Console& console, char c);

// The operator's log of the host services themselves (a drive's notes on an
// image it read, the leftovers of an earlier run it removed). The file
// services and their drives are handed one when they are made; the core has
// its own log, in its session.
class NoteLog {
public:
    virtual ~NoteLog() = default;
    // Says `text` (CP866) on a line of its own after the time of day:
    // "\n09:05:07 TEXT", the line left open for more notes.
    virtual void note(const char* text) = 0;
    // Ends the line of the notes just said.
    virtual void end_notes() = 0;
};

// A log that goes nowhere: the notes of services that were given none (a
// tool or a test that keeps no log) are dropped, as there is no one to read them.
NoteLog& no_notes();

// The log on a console and clock (tov's own log), open from the start or
// from open(). Notes said while it is closed wait in it and are said when it
// opens, at that time of day; more than NOTES_WAITING of them, or a longer
// text than NOTE_TEXT_LIMIT, do not fit, and the log then says how many
// notes it could not keep.
class ConsoleNoteLog : public NoteLog {
public:
    static constexpr std::size_t NOTES_WAITING = 16;
    static constexpr std::size_t NOTE_TEXT_LIMIT = 512;

    ConsoleNoteLog() = default;
    ConsoleNoteLog(Console& console, Clock& clock) : console_(&console), clock_(&clock) {}
    ConsoleNoteLog(const ConsoleNoteLog&) = delete;
    ConsoleNoteLog& operator=(const ConsoleNoteLog&) = delete;

    // Says the notes on `console` and `clock` from now on, the waiting ones first.
    void open(Console& console, Clock& clock);
    // Keeps the notes waiting again, until the next open().
    void close();

    void note(const char* text) override;
    void end_notes() override;

private:
    struct Waiting {
        char text[NOTE_TEXT_LIMIT];
        bool ends_line;
    };
    Console* console_ = nullptr;
    Clock* clock_ = nullptr;
    Waiting waiting_[NOTES_WAITING]{};
    std::size_t waiting_count_ = 0;
    std::size_t dropped_ = 0;  // notes that found no room to wait
    bool last_kept_ = false;   // whether the last note said while closed waits
};

// A caller broke a function's contract: a programmer's error, never one the
// cable, the peer or the disk can cause. Ends the program at once, with
// "tov: WHAT" on stderr, rather than go on as if the line had failed.
[[noreturn]] void broken_contract(const char* what);

// The time of day by `clock` as a log line opens with it: 09:05:07.
struct TimeText {
    char text[9];
};
TimeText time_text(Clock& clock);

}  // namespace tov::host
