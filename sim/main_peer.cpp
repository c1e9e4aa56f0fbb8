// tov-peer: a simulated Spectrum on the virtual cable. It listens on a Unix
// socket or a TCP port, lets tov connect (tov --port=unix:PATH, tcp:HOST:PORT),
// runs the actions given on its command line against tov one after the other,
// reports each, and hangs up at the end; or, with --plug, plays a loopback
// plug for tov --line-test. Its steps: the command line, the directory for
// received files, the wait for tov, the session.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/version.h"
#include "sim/cable.h"
#include "sim/plug.h"
#include "sim/spectrum_session.h"
#include "sim/peer_socket.h"

namespace {

namespace sim = tov::sim;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int DEFAULT_TIMEOUT_S = 60;
// In milliseconds this is 86,400,000, which still fits the int that the listener's waits are
// computed in.
constexpr int MAX_TIMEOUT_S = 24 * 3600;

// The first of three pieces that --help prints: this text, the session's own list of actions, then
// EXAMPLE. The default timeout is written out here and must be changed together with
// DEFAULT_TIMEOUT_S.
const char* const USAGE = R"(Usage: tov-peer --listen=PATH [--out=DIR] [--timeout=SECONDS] ACTION...
       tov-peer --listen=tcp:[ADDR:]PORT ... ACTION...
       tov-peer --listen=PATH --plug[=WIRING]

A simulated ZX Spectrum on tov's virtual cable. tov-peer creates the Unix
socket PATH and waits for tov to connect to it; start tov with
  tov --port=unix2:PATH     (version 2 of the virtual cable, with leases)
  tov --port=unix:PATH      (version 1: one round trip per status read)
  tov --port=shm:PATH       (version 3: version 2 and plans, in shared memory)
  tov --port=unix4:PATH     (version 4: version 2 and plans, on the socket)
On TCP it listens on PORT of the loopback address (or of ADDR); start tov
with tov --port=tcp2:HOST:PORT (or tcp: for version 1, tcp4: for version 4).
It serves one tov at a time and refuses a second one.
Then tov-peer plays the Spectrum's side: it runs the ACTIONs in order, prints
one line for each (what it sent, what tov answered), and closes the socket at
the end, which ends a tov that is still running with exit status 1. The
action quit ends tov with exit status 0.

Options:
  --listen=PATH        the socket to create (a stale socket there is replaced)
  --listen=tcp:PORT    listen on TCP PORT of the loopback address 127.0.0.1
  --listen=tcp:ADDR:PORT
                       listen on ADDR (0.0.0.0: every interface, which lets
                       any machine that reaches this one connect; [::1] for
                       IPv6); port 0 takes a free port, which the first line
                       names
  --out=DIR            where received files are stored (made when missing;
                       default: the current directory; a taken name gets
                       -2, -3, ... before its dot, nothing is overwritten)
  --timeout=SECONDS    how long to wait for tov to connect, and for each of its
                       messages or for it to take an answer (default 60); tov
                       resting under a lease that the peer granted (idle:N,
                       or between actions) is not waited for
  --plug[=WIRING]      play a loopback plug instead of the Spectrum, for
                       tov --line-test (no actions): good (the default: PC
                       data to peer data, PC clock to peer clock), crossed
                       (the two wires swapped), stuck-high (nothing plugged
                       in) or stuck-low (both inputs at ground); it serves
                       until tov hangs up
  --help, -h           this text
  --version            the program's name and version

)";

// Begins with a line break to set it off from the list of actions printed before it. The exit
// statuses it promises are those of EXIT_FAILED and EXIT_USAGE.
const char* const EXAMPLE = R"(
Exit status: 0 when every action succeeded, 1 when one failed (the rest are
not run) or the session broke, 2 for a usage error.

Example, in two terminals (tov in the directory it serves):
  tov-peer --listen=/tmp/cable --out=/tmp/got version send:notes.txt \
           'fetch:*.TXT' catalogue quit
  tov --port=unix2:/tmp/cable
)";

// Hands back the exit status, so that a caller can report and leave in one return statement. The
// message goes to stderr, apart from the session's report on stdout.
int usage_error(const std::string& line) {
    std::fprintf(stderr, "tov-peer: %s\n(tov-peer --help explains the options and actions)\n", line.c_str());
    return EXIT_USAGE;
}

void say(const std::string& text) {
    std::printf("tov-peer: %s\n", text.c_str());
    // Into a pipe or file, stdout is buffered in blocks; without the flush, a script waiting for
    // the "listening on" line would not see it while the peer waits for tov.
    std::fflush(stdout);
}

// What the command line asks for.
struct PeerOptions {
    std::string listen;  // a socket path, or tcp:[ADDR:]PORT
    // Empty when --out is not given; nothing is then created.
    std::string out_dir;
    int timeout_s = DEFAULT_TIMEOUT_S;
    std::vector<sim::Action> actions;
    bool plug = false;
    sim::PlugWiring wiring = sim::PlugWiring::good;
};

// Reads the options and actions. -1 when the peer is to run; otherwise the
// exit status (0 after --help or --version, 2 for a usage error).
int parse_options(int argc, char** argv, PeerOptions& options) {
    // The values must differ from 'h', from ':' and '?', which getopt_long returns for errors, and
    // from its -1 at the end. The 1 is free only because the option string starts with "+": with
    // "-" there, getopt_long would return 1 for plain arguments.
    enum : int { OPT_LISTEN = 1, OPT_OUT, OPT_TIMEOUT, OPT_PLUG, OPT_HELP, OPT_VERSION };
    static const option OPTIONS[] = {
        {"listen", required_argument, nullptr, OPT_LISTEN},
        {"out", required_argument, nullptr, OPT_OUT},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"plug", optional_argument, nullptr, OPT_PLUG},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that errors are worded by usage_error alone.
    opterr = 0;
    // "+": the options come before the actions; "-h" is --help.
    for (int parsed = 0; parsed < argc; ++parsed) {
        // Taken before the call, which moves optind on, so that messages can quote the argument as
        // typed. For "--timeout 5" in two words, that is "--timeout" without its value.
        const int at = optind;
        // The ":" after the "+" makes a missing value come back as ':' rather than '?', which lets
        // the two errors have different messages.
        const int opt = getopt_long(argc, argv, "+:h", OPTIONS, nullptr);
        if (opt == -1) break;
        const std::string arg = at < argc ? argv[at] : "";
        switch (opt) {
            case 'h':
            case OPT_HELP:
                std::fputs(USAGE, stdout);
                std::fputs(sim::ACTIONS_HELP, stdout);
                std::fputs(EXAMPLE, stdout);
                return 0;
            case OPT_VERSION:
                std::printf("tov-peer %s\n", tov::host::TOV_VERSION);
                return 0;
            case OPT_LISTEN:
                options.listen = optarg;
                break;
            case OPT_OUT:
                options.out_dir = optarg;
                break;
            case OPT_TIMEOUT: {
                char* end = nullptr;
                const std::string value = optarg;
                long t = std::strtol(value.c_str(), &end, 10);
                // A number followed by anything else, such as "60s", leaves end on the "s" and is
                // refused. The empty value needs its own test, because end then points at the
                // closing zero as it does after a good number. A number too large for long comes
                // back as the largest long and fails the upper limit.
                if (value.empty() || *end != '\0' || t < 1 || t > MAX_TIMEOUT_S)
                    return usage_error(arg + ": give a number of seconds from 1 to " + std::to_string(MAX_TIMEOUT_S));
                options.timeout_s = static_cast<int>(t);
                break;
            }
            case OPT_PLUG:
                options.plug = true;
                // The value is optional, so optarg is null for a bare --plug and the wiring stays
                // good. It counts only when joined with "=": in "--plug crossed" the second word
                // is left over as an action.
                if (optarg != nullptr && !sim::parse_plug_wiring(optarg, options.wiring))
                    return usage_error(arg + ": the plug's wiring is " + sim::PLUG_WIRINGS);
                break;
            case ':':
                return usage_error(arg + ": needs a value (" + arg + "=...)");
            default:
                return usage_error(arg + ": unknown option");
        }
    }
    for (int i = optind; i < argc; ++i) {
        const std::string arg = argv[i];
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It catches options typed after the first action, where getopt_long has already
        // stopped.
        if (arg.rfind("--", 0) == 0) return usage_error(arg + ": options come before the actions");
        sim::Action action;
        // An empty string means success, here as with the listener's listen() and accept().
        if (std::string e = sim::parse_action(arg, action); !e.empty()) return usage_error(e);
        options.actions.push_back(std::move(action));
    }
    // These tests wait until everything is read, so the order of the options does not matter, and
    // --help and --version have already returned without needing a socket.
    if (options.listen.empty()) return usage_error("give the socket to listen on with --listen=PATH");
    if (options.plug && !options.actions.empty()) return usage_error("a plug runs no actions: give --plug or actions");
    if (!options.plug && options.actions.empty()) return usage_error("give at least one action");
    return -1;
}

// Makes the directory for received files when it is missing, with its
// parents, as mkdir -p does. -1, or the exit status of a usage error.
int prepare_out_dir(const std::string& out_dir) {
    if (out_dir.empty()) return -1;
    std::error_code error;
    std::filesystem::create_directories(out_dir, error);
    struct stat st {};
    // The stat result decides, not the error from creating: a directory that was already there is
    // accepted, and so is a link to one, while a plain file of that name is refused. The error
    // only adds its reason to the message.
    if (::stat(out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return usage_error("--out=" + out_dir + ": not a directory" + (error ? " (" + error.message() + ")" : ""));
    return -1;
}

// Listens and waits for tov. False (and a line on stderr) when it cannot.
bool await_tov(sim::CableListener& listener, const PeerOptions& options) {
    if (std::string e = listener.listen(options.listen); !e.empty()) {
        std::fprintf(stderr, "tov-peer: cannot listen: %s\n", e.c_str());
        return false;
    }
    // Asked of the listener rather than taken from the options, because with tcp port 0 the port
    // is known only once it listens.
    const std::string address = listener.address();
    if (address.rfind("tcp:", 0) == 0) {
        const std::string at = address.substr(4);
        say("listening on " + address + " (start tov with --port=tcp2:" + at + ", or tcp: for version 1, tcp4: for version 4)");
    } else {
        say("listening on " + options.listen + " (start tov with --port=unix2:" + options.listen +
            ", or unix: for version 1, shm: for version 3, unix4: for version 4)");
    }
    if (std::string e = listener.accept(options.timeout_s * 1000); !e.empty()) {
        std::fprintf(stderr, "tov-peer: %s\n", e.c_str());
        return false;
    }
    say("tov connected");
    return true;
}

// Plays the actions against tov and says how the session ended. True when
// every action succeeded.
bool play_session(sim::CableListener& listener, PeerOptions& options) {
    sim::Cable cable;
    cable.trace().set_capacity(0);  // a session is millions of operations; nothing looks at them
    // Moves the actions out of the options, so from here on their number must come from
    // session.total().
    sim::SpectrumSession session(std::move(options.actions), options.out_dir, stdout);
    // The script holds the session by reference, and the session is destroyed before the cable, so
    // the script must have ended by the time this function returns.
    cable.run([&session](sim::Peer& peer) { session.run(peer); });
    // The condition turns true once the script has stopped, which lets serving end from the peer's
    // side; the other ends come from tov, the timeout or the cable.
    const sim::CableEnd end =
        listener.serve(cable, [&cable] { return !cable.script_running(); }, options.timeout_s * 1000);
    cable.close();
    // True when tov read the last message to its final bit: a wire of 10 bytes needs bits_taken to
    // be 80, and 79 is not enough. The test for an empty list must stay first, as back() needs an
    // element. Only a closed connection passes this on; silence and a broken cable report false.
    const bool taken = !cable.sent().empty() && cable.sent().back().bits_taken == cable.sent().back().wire.size() * 8;
    switch (end) {
        case sim::CableEnd::tov_closed:
            session.session_ended("tov closed the connection", taken);
            break;
        case sim::CableEnd::silent:
            session.session_ended("tov sent nothing for " + std::to_string(options.timeout_s) + " s", false);
            break;
        case sim::CableEnd::broken:
            session.session_ended("the cable broke: " + listener.error(), false);
            break;
        // The script came to its own end, so the session needs no word about why serving stopped.
        case sim::CableEnd::peer_done:
            break;
    }
    if (!cable.script_error().empty()) std::fprintf(stderr, "tov-peer: the Spectrum script failed: %s\n", cable.script_error().c_str());

    const sim::CableStats& stats = listener.stats();
    char summary[200];
    // A summary too long for the buffer is cut off, not written past its end. The casts make the
    // counters match %llu whatever their own type, and a session of 0 seconds shows a rate of 0
    // instead of dividing by it.
    std::snprintf(summary, sizeof summary,
                  "%zu of %zu actions done; %llu port operations in %.1f s (%.0f per second), %llu round trips, "
                  "%llu reads from plans, cable version %d",
                  session.succeeded(), session.total(), static_cast<unsigned long long>(stats.port_ops), stats.seconds,
                  stats.seconds > 0 ? static_cast<double>(stats.port_ops) / stats.seconds : 0.0,
                  static_cast<unsigned long long>(stats.round_trips),
                  static_cast<unsigned long long>(stats.planned_reads), stats.version);
    say(summary);
    // Comparing the counts also catches a session that stopped before all its actions had run,
    // even if none of them is marked as failed.
    return !session.failed() && session.succeeded() == session.total() && cable.script_error().empty();
}

// Plays the plug until tov hangs up. True when tov did, at a message's end.
bool play_plug(sim::CableListener& listener, const PeerOptions& options) {
    sim::LoopbackPlug plug(options.wiring);
    // The condition never turns true, as a plug has no script to finish; serving lasts until tov
    // hangs up, falls silent for the timeout or the cable breaks.
    const sim::CableEnd end = listener.serve(plug, [] { return false; }, options.timeout_s * 1000);
    const sim::CableStats& stats = listener.stats();
    switch (end) {
        case sim::CableEnd::tov_closed:
            say("tov hung up after " + std::to_string(stats.port_ops) + " port operations on the plug");
            return true;
        case sim::CableEnd::silent:
            std::fprintf(stderr, "tov-peer: tov sent nothing for %d s\n", options.timeout_s);
            break;
        case sim::CableEnd::broken:
        // Not expected from a plug, whose condition never asks for an end, so it is reported like
        // a broken cable.
        case sim::CableEnd::peer_done:
            std::fprintf(stderr, "tov-peer: the cable broke: %s\n", listener.error().c_str());
            break;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    PeerOptions options;
    // Here 0 is a real exit status, given after --help, so only a negative value means carry on.
    if (int status = parse_options(argc, argv, options); status >= 0) return status;
    // Done before listening, so that an unusable directory ends the program before tov can
    // connect.
    if (int status = prepare_out_dir(options.out_dir); status >= 0) return status;
    // Lives here so that it outlasts the wait and the session, which both work on the same
    // connection.
    sim::CableListener listener;
    if (!await_tov(listener, options)) return EXIT_FAILED;
    if (options.plug) return play_plug(listener, options) ? 0 : EXIT_FAILED;
    return play_session(listener, options) ? 0 : EXIT_FAILED;
}
