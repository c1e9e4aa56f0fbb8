#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tov::host {
namespace {
Port* the_port = nullptr;
Clock* the_clock = nullptr;
Console* the_console = nullptr;
Files* the_files = nullptr;
Shell* the_shell = nullptr;

template <class T>
T& installed(T* service) {
    if (service == nullptr) {
        std::fputs("tov: a host service was used before it was installed\n", stderr);
        std::abort();
    }
    return *service;
}
}  // namespace

Port& port() { return installed(the_port); }
Clock& clock() { return installed(the_clock); }
Console& console() { return installed(the_console); }
Files& files() { return installed(the_files); }
Shell& shell() { return installed(the_shell); }

void install(Port& service) { the_port = &service; }
void install(Clock& service) { the_clock = &service; }
void install(Console& service) { the_console = &service; }
void install(Files& service) { the_files = &service; }
void install(Shell& service) { the_shell = &service; }

Services installed_services() { return {the_port, the_clock, the_console, the_files, the_shell}; }

void install(const Services& services) {
    the_port = services.port;
    the_clock = services.clock;
    the_console = services.console;
    the_files = services.files;
    the_shell = services.shell;
}

void print(const char* format, ...) {
    // Every line the core prints is far shorter than this; a longer text is cut.
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    std::size_t count = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    console().write(text, count);
}

void put_char(char c) { console().write(&c, 1); }

}  // namespace tov::host
