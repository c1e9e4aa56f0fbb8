// The command server's tests: the simulated Spectrum, a temporary disk as
// C:, a command interpreter that only records, and the program's state as
// at its start.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"
#include "images/image.h"
#include "link/frame.h"
#include "link/line.h"
#include "server/commands.h"
#include "server/program.h"
#include "server/session.h"
#include "sim/zx_exchanges.h"
#include "support/disk_fixture.h"
#include "support/sim_fixture.h"

namespace tov::test {

// Records the command lines it is given; `started` says whether it "starts".
struct RecordingShell : host::Shell {
    int run(const char* line) override {
        lines.emplace_back(line);
        return started ? 0 : -1;
    }
    std::vector<std::string> lines;
    bool started = true;
};

class ServerTest : public SimTest {
protected:
    // The services of a host, with this fixture's shell and disk (or `d`).
    host::Services services(SimHost& host) { return services(host, disk); }
    host::Services services(SimHost& host, Disk& d) { return {host.cable, host.clock, host.console, d.faulty, shell}; }

    bool logged(const std::string& text) const { return sim.console.output().find(text) != std::string::npos; }
    std::string screen() const { return screen_text(sim.console.output()); }
    // Runs a command as the command line gives it, in the fixture's session or `s`.
    void command(Session& s, std::string text) {
        argument = std::move(text);
        run_command(s, argument.data());
    }
    void command(std::string text) { command(session, std::move(text)); }

    Disk disk{sim.notes};
    RecordingShell shell;
    Session session{sim.link, services(sim)};
    std::string argument;
};

}  // namespace tov::test
