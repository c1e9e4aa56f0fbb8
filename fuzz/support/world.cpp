/*
 * Wires one input's fakes to its session and reports the run on stderr. The constructor makes the
 * world current, so the before_violation hook can print the same report as the destructor. Only
 * one world is current: a second takes over the pointer, and either one's end clears it.
 */
#include "fuzz/support/world.h"

#include <cstdio>
#include <cstdlib>

#include "host/host.h"

namespace tov::fuzz {

namespace {
const World* current_world = nullptr;
void show_current() {
    // The hook stays installed after a world ends, hence the null check.
    if (current_world != nullptr) current_world->show();
}
}  // namespace

World::World(Input& input) : peer(trace, input), clock(trace) {
    current_world = this;
    before_violation = show_current;
    // The peer keeps these addresses and reads through them at every data write, so this must
    // precede any port traffic.
    peer.watch(session.rx, session.tx);
}

}  // namespace tov::fuzz

namespace tov::fuzz {

World::~World() {
    show();
    current_world = nullptr;
}

void World::show() const {
    if (std::getenv("TOV_FUZZ_SHOW") == nullptr) return;
    std::string screen = console.output_utf8();
    std::fprintf(stderr, "--- console%s\n--- %llu port operations, %zu frames received, %zu sent%s\n", screen.c_str(),
                 static_cast<unsigned long long>(peer.port_ops()), peer.cable().received().size(),
                 peer.cable().sent().size(), peer.broke_off() ? ", broke off" : "");
    // The peer logs frames for any value of the variable; only one starting with 2 prints them.
    if (std::getenv("TOV_FUZZ_SHOW")[0] == '2') {
        for (const auto& line : peer.log()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    for (const auto& b : peer.cable().bad_frames()) {
        std::fprintf(stderr, "bad frame (%d): %s\n", static_cast<int>(b.reason), sim::hex(b.bytes).c_str());
    }
    for (const auto& f : files.all()) {
        if (f.made_in_run || f.removed) {
            std::fprintf(stderr, "file %s: %zu bytes%s%s\n", f.path.c_str(), f.bytes.size(), f.removed ? ", removed" : "",
                         f.failed ? ", failed" : "");
        }
    }
}

}  // namespace tov::fuzz
