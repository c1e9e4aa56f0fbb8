#include "host/process/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "host/base/eintr.h"

namespace tov::host {

namespace {
// The one keyboard terminal; read by the signal handlers, hence plain data.
struct TerminalState {
    int fd = -1;
    termios normal{};
    termios keys{};
    volatile std::sig_atomic_t in_key_mode = 0;
};
TerminalState terminal;

bool set_mode(int fd, const termios& mode) {
    return retry_interrupted([&] { return ::tcsetattr(fd, TCSANOW, &mode); }) == 0;
}
}  // namespace

bool enter_key_mode(int fd) {
    termios normal{};
    if (!::isatty(fd) || ::tcgetattr(fd, &normal) != 0) return false;
    termios keys = normal;
    // ISIG is left as it was, so Ctrl+C can still raise its signal.
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // A read returns as soon as one byte is there, with no timer.
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    terminal.fd = fd;
    terminal.normal = normal;
    terminal.keys = keys;
    if (!set_mode(fd, keys)) return false;
    terminal.in_key_mode = 1;
    return true;
}

void leave_key_mode() {
    if (!terminal.in_key_mode || terminal.fd < 0) return;
    // tcsetattr is async-signal-safe; errno is kept for the code we interrupted.
    int saved_errno = errno;
    set_mode(terminal.fd, terminal.normal);
    terminal.in_key_mode = 0;
    errno = saved_errno;
}

void resume_key_mode() {
    if (terminal.in_key_mode || terminal.fd < 0) return;
    if (set_mode(terminal.fd, terminal.keys)) terminal.in_key_mode = 1;
}

void release_terminal() {
    leave_key_mode();
    // With no descriptor, a later resume_key_mode has nothing to act on.
    terminal.fd = -1;
}

}  // namespace tov::host
