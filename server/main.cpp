#include "host/entry/entry.h"
#include "link/line_link.h"
#include "server/program.h"
#include "server/session.h"

namespace {
// The program on the services that the host made: the link over the port
// and the session (with its 64 KiB transfer buffer, on main's stack).
int serve(const tov::host::Services& services, int argc, char** argv) {
    tov::LineLink link(services.port, services.clock);
    tov::Session session(link, services);
    return tov::run_program(session, argc, argv);
}
}  // namespace

int main(int argc, char** argv) { return tov::host::run_on_linux(argc, argv, serve, tov::show_help); }
