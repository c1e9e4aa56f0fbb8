// The core as a program of its own, linked with the services' interfaces and
// the code that makes no system call, but not with the Linux services: it
// links only while no part of the core calls tov's Linux services other
// than through host.h (a call of the C library that reaches the machine is
// what no_system_calls.sh finds in the core's archives). It is built, never
// run; its services do nothing.
#include "link/line_link.h"
#include "server/program.h"
#include "server/session.h"

namespace {
struct NoPort : tov::host::Port {
    void write_data(std::uint8_t) override {}
    void write_control(std::uint8_t) override {}
    std::uint8_t read_status() override { return 0; }
};
struct NoClock : tov::host::Clock {
    void delay_ms(std::uint16_t) override {}
    void pause_us(std::uint16_t) override {}
    tov::host::TimeOfDay time_of_day() override { return {}; }
    std::int32_t seconds() override { return 0; }
};
struct NoConsole : tov::host::Console {
    void clear_screen() override {}
    void write(const char*, std::size_t) override {}
    bool key_waiting() override { return true; }
    int read_key() override { return ' '; }
};
struct NoFiles : tov::host::Files {
    int open_read(const char*) override { return -1; }
    int create_new(const char*) override { return -1; }
    std::int32_t length(int) override { return -1; }
    std::int32_t read(int, std::uint8_t*, std::uint32_t) override { return -1; }
    std::int32_t write(int, const std::uint8_t*, std::uint32_t) override { return -1; }
    int close(int) override { return -1; }
    int remove(const char*) override { return -1; }
    bool exists(const char*) override { return false; }
    int find_first(const char*, tov::host::FoundFile&) override { return 1; }
    int find_next(tov::host::FoundFile&) override { return 1; }
    void current_dir(char* out, std::size_t) override { out[0] = 0; }
    void select_drive(int) override {}
    int change_dir(const char*) override { return -1; }
};
struct NoShell : tov::host::Shell {
    int run(const char*) override { return -1; }
};

NoPort port;
NoClock clock_;
NoConsole console;
NoFiles files;
NoShell shell;
tov::LineLink link(port, clock_);
tov::Session session(link, {port, clock_, console, files, shell});
}  // namespace

int main(int argc, char** argv) { return tov::run_program(session, argc, argv); }
