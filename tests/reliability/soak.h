// Seeded simulation of whole sessions between tov and a Spectrum peer.
//
// A plan names what the peer does (send files, fetch them by mask, ask for
// the catalogue, the version and the status, change the settings) and which
// faults hit the run: damaged bits either way, lost handshake edges, stuck
// lines, a peer that stalls, breaks off or resets, a disk that fills up, file
// services that fail. run_plan runs tov's own main program against the peer
// over the simulated cable, in a scratch directory, and checks afterwards
// that no file was lost, damaged or falsely acknowledged and that tov still
// serves. Everything follows from the plan: the same plan runs the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cable.h"

namespace tov::soak {

using sim::Bytes;

// A file on the PC's disk before the run (its name as the file system spells it).
struct PcFile {
    std::string name;
    Bytes content;
};

enum class Action : std::uint8_t { version, status, send_files, fetch, catalogue, set_hobeta, set_erase };

struct Step {
    Action action;
    std::vector<std::size_t> files;  // send_files: indices into Plan::spectrum_files
    std::string mask;                // fetch
    bool on = false;                 // set_hobeta, set_erase
};

// How often each fault strikes, in chances per thousand.
struct FaultMix {
    unsigned tx_flip = 0;    // a frame the peer sends: one bit inverted
    unsigned rx_flip = 0;    // a frame the PC sends: one bit read inverted by the peer
    unsigned burst = 0;      // a block the peer sends: a burst of 17 to 64 bits over its data and CRC
    unsigned lost_edge = 0;  // a frame the PC sends: the peer misses one clock edge
    unsigned stuck = 0;      // a frame either way: the peer's lines stick at one bit for a while
    std::uint64_t freeze_gap = 0;  // about this many port operations apart, the peer's lines freeze
                                   // where they are, at any moment; 0 for never
    unsigned stall = 0;      // before a frame: the peer stalls, often past the PC's time-outs
    unsigned cancel = 0;     // at a block of a batch: the peer breaks off (CAN, an error report, a blank)
    unsigned reset = 0;      // at a block of a batch: the peer resets in its middle and starts afresh
    bool noise = false;      // random values on the status bits that carry no line
    std::int64_t disk_room = -1;      // bytes the disk can still take; -1 for no limit
    std::uint64_t refuse_create = 0;  // the nth create of a file is refused; 0 for none
    // The nth call of the file services fails (0 for none), once or from then on.
    std::uint64_t fail_call = 0;
    bool fail_persistent = false;
};

struct Plan {
    std::uint64_t seed = 0;
    bool hobeta = true;  // the settings at start (given on tov's command line)
    bool erase = false;
    std::uint32_t step_reads = 1;  // the peer's speed: PC status reads per step
    std::vector<PcFile> pc_files;
    std::vector<Bytes> spectrum_files;  // file images as the Spectrum sends them
    std::vector<Step> steps;
    FaultMix faults;
};

// The session and fault mix that a seed picks.
Plan make_plan(std::uint64_t seed);

// The figures of runs, all of them sums over runs but the last.
#define TOV_SOAK_SUMS(X)                                                                   \
    X(seeds)                                                                               \
    X(sessions)        /* peer sessions: every reset starts a new one */                   \
    /* Faults injected, by kind. */                                                        \
    X(tx_flips)                                                                            \
    X(rx_flips)                                                                            \
    X(burst_blocks)    /* damaged blocks that the PC took in whole */                      \
    X(burst_blocks_17) /* of them, bursts of 17 bits (the CRC misses 1 in 32,768) */       \
    X(lost_edges)                                                                          \
    X(stuck_lines)                                                                         \
    X(stalls)                                                                              \
    X(cancels)                                                                             \
    X(resets)                                                                              \
    X(disk_full)       /* writes cut short by a full disk */                               \
    X(refused_creates)                                                                     \
    X(file_faults)     /* failed calls of the file services, other than those above */     \
    X(noisy_reads)                                                                         \
    /* Traffic. */                                                                         \
    X(files_received)  /* stored by tov and acknowledged to the peer */                    \
    X(files_sent)      /* sent by tov and acknowledged by the peer */                      \
    X(files_refused)   /* the peer was told with CAN that its file is not stored */        \
    /* What must stay 0. */                                                                \
    X(lost)            /* a file gone from disk that the peer does not have */             \
    X(corrupted)       /* a file on disk or at the peer that is not what it should be */   \
    X(false_acks)      /* acknowledged, but not (wholly) on disk */                        \
    X(hangs)           /* no answer to a version request in time, or tov ended */          \
    /* Hidden files of unstored files, left because their removal failed too. */          \
    X(hidden_leftovers)                                                                    \
    /* Damaged blocks whose damage a 16-bit CRC cannot see, and files they damaged. */     \
    X(crc_escapes)                                                                         \
    X(escaped_files)

struct Figures {
#define TOV_SOAK_FIELD(name) std::uint64_t name = 0;
    TOV_SOAK_SUMS(TOV_SOAK_FIELD)
#undef TOV_SOAK_FIELD
    // The most port operations that the last version request of a run took to be answered.
    std::uint64_t max_answer_ops = 0;
};

void add(Figures& total, const Figures& run);
std::string figures_line(const Figures& f);

struct RunResult {
    Figures figures;
    std::vector<std::string> failures;  // one line per broken invariant; empty when the run held
    std::string log;                    // with RunOptions::log: tov's console and the peer's story
};

struct RunOptions {
    bool log = false;
};

RunResult run_plan(const Plan& plan, const RunOptions& options = {});

// The file-service calls that tov makes in a run of the plan without faults,
// in order, by name ("create_new", "write", ...).
std::vector<std::string> file_calls(const Plan& plan);

}  // namespace tov::soak
