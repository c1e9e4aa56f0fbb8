// Host options: the four port forms, the GPIO lines, drive mappings, --help, and the usage
// errors, with the program's own arguments passed on in order.
#include "host/pure/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tov::host {
namespace {

// What one command line gave. The program's arguments are copied to strings because the pointers
// handed to the parser lead into parse()'s own words, which are gone when it returns. Tests must
// therefore read program_args here and not the pointers in options.
struct Parsed {
    std::string error;
    HostOptions options;
    std::vector<std::string> program_args;  // without the final null pointer
};

// Puts "tov" in front as argv[0]. The insertion has to come before the pointers are taken, since
// it moves the strings.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tov");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Parsed p;
    p.error = parse_host_options(static_cast<int>(argv.size()), argv.data(), p.options);
    // After an error the argument list is not looked at. After success it must end in a null
    // pointer, as an argv does.
    if (p.error.empty()) {
        EXPECT_EQ(p.options.program_args.back(), nullptr);
        for (char* a : p.options.program_args)
            if (a != nullptr) p.program_args.emplace_back(a);
    }
    return p;
}

// Words that do not begin with two dashes belong to the program, even "/?" and one with a blank
// inside, and its own name stays first.
TEST(HostOptions, DefaultsToTheFirstPpdevPortAndPassesTheProgramArgumentsOn) {
    Parsed p = parse({"H_0", "/?", "U_ls -l"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.port.kind, PortChoice::Kind::Ppdev);
    EXPECT_EQ(p.options.port.path, "/dev/parport0");
    EXPECT_FALSE(p.options.help);
    EXPECT_FALSE(p.options.busy_poll);
    EXPECT_TRUE(p.options.drives.empty());
    EXPECT_EQ(p.program_args, (std::vector<std::string>{"tov", "H_0", "/?", "U_ls -l"}));
}

// An option does not end the program's arguments: "E_1" stands between two options and still
// reaches the program, right after "H_0".
TEST(HostOptions, TakesOptionsOutWhereverTheyStand) {
    Parsed p = parse({"H_0", "--port=unix:/tmp/cable", "E_1", "--busy-poll", "--help"});
    ASSERT_EQ(p.error, "");
    EXPECT_TRUE(p.options.help);
    EXPECT_TRUE(p.options.busy_poll);
    EXPECT_EQ(p.options.port.kind, PortChoice::Kind::Unix);
    EXPECT_EQ(p.program_args, (std::vector<std::string>{"tov", "H_0", "E_1"}));
}

// The digit after the scheme selects the cable version, none means 1, and "shm:" is version 3 over
// a Unix socket path. A bare GPIO chip name gets "/dev/" in front. The brackets around an IPv6
// address are removed from the host.
TEST(HostOptions, ReadsThePortForms) {
    struct Case {
        std::string value;
        PortChoice::Kind kind;
        std::string where;    // the path, or the TCP host
        std::uint16_t number; // the I/O base, or the TCP port
        int version;          // the cable's
    };
    const std::vector<Case> cases = {
        {"/dev/parport1", PortChoice::Kind::Ppdev, "/dev/parport1", 0, 1},
        {"io:0x378", PortChoice::Kind::Io, "", 0x378, 1},
        {"io:0x278", PortChoice::Kind::Io, "", 0x278, 1},
        {"io:0xd010", PortChoice::Kind::Io, "", 0xD010, 1},
        {"io:888", PortChoice::Kind::Io, "", 888, 1},
        {"io:0xfffd", PortChoice::Kind::Io, "", 0xFFFD, 1},
        {"unix:/tmp/cable", PortChoice::Kind::Unix, "/tmp/cable", 0, 1},
        {"unix:relative/cable", PortChoice::Kind::Unix, "relative/cable", 0, 1},
        {"unix2:/tmp/cable", PortChoice::Kind::Unix, "/tmp/cable", 0, 2},
        {"shm:/tmp/cable", PortChoice::Kind::Unix, "/tmp/cable", 0, 3},
        {"unix4:/tmp/cable", PortChoice::Kind::Unix, "/tmp/cable", 0, 4},
        {"tcp:localhost:5000", PortChoice::Kind::Tcp, "localhost", 5000, 1},
        {"tcp2:192.168.1.20:65535", PortChoice::Kind::Tcp, "192.168.1.20", 65535, 2},
        {"tcp2:[::1]:1", PortChoice::Kind::Tcp, "::1", 1, 2},
        {"tcp4:[::1]:5000", PortChoice::Kind::Tcp, "::1", 5000, 4},
        {"gpio:gpiochip0", PortChoice::Kind::Gpio, "/dev/gpiochip0", 0, 1},
        {"gpio:/dev/gpiochip4", PortChoice::Kind::Gpio, "/dev/gpiochip4", 0, 1},
    };
    for (const Case& c : cases) {
        Parsed p = parse({"--port=/dev/parport3", "--port=" + c.value});  // the later one counts
        ASSERT_EQ(p.error, "") << c.value;
        const PortChoice& port = p.options.port;
        EXPECT_EQ(port.kind, c.kind) << c.value;
        EXPECT_EQ(port.text, c.value);
        const bool tcp = c.kind == PortChoice::Kind::Tcp;
        // A TCP port is described by host and tcp_port, the other kinds by path and io_base. The
        // rows for device and socket paths thus also check that io_base stays 0, and the I/O rows
        // that the path stays empty.
        EXPECT_EQ(tcp ? port.host : port.path, c.where) << c.value;
        EXPECT_EQ(tcp ? port.tcp_port : port.io_base, c.number) << c.value;
        EXPECT_EQ(port.cable_version, c.version) << c.value;
    }
}

TEST(HostOptions, ReadsTheGpioLinesByOffsetOrNameWithThePiHeaderAsDefault) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> texts;
        std::vector<bool> by_name;
        std::vector<std::uint32_t> offsets;  // of the lines not by name
    };
    // The zeros in the offsets of named lines only fill the place; the loop below skips them.
    const std::vector<Case> cases = {
        {{"--port=gpio:gpiochip0"}, {"17", "27", "22", "23"}, {false, false, false, false}, {17, 27, 22, 23}},
        {{"--gpio-lines=5,GPIO6,P9_12,0", "--port=gpio:gpiochip1"},
         {"5", "GPIO6", "P9_12", "0"},
         {false, true, true, false},
         {5, 0, 0, 0}},
        {{"--port=gpio:gpiochip0", "--gpio-lines=1,2,3,4", "--gpio-lines=4294967295,007,-3,x y"},
         {"4294967295", "007", "-3", "x y"},
         {false, false, true, true},
         {4294967295u, 7, 0, 0}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.words);
        ASSERT_EQ(p.error, "") << c.words[0];
        ASSERT_EQ(p.options.port.kind, PortChoice::Kind::Gpio);
        for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) {
            const GpioLineChoice& line = p.options.port.gpio_lines[i];
            EXPECT_EQ(line.text, c.texts[i]) << c.words[0] << " line " << i;
            EXPECT_EQ(line.by_name, c.by_name[i]) << line.text;
            if (!line.by_name) {
                EXPECT_EQ(line.offset, c.offsets[i]) << line.text;
            }
        }
    }

    // An empty item between commas or at the end breaks the count of four. 4294967296 is one more
    // than 32 bits hold; it is refused and neither wrapped to 0 nor taken as a name.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"--gpio-lines=17,27,22", "four lines"},
        {"--gpio-lines=17,27,22,23,24", "four lines"},
        {"--gpio-lines=17,,22,23", "four lines"},
        {"--gpio-lines=17,27,22,23,", "four lines"},
        {"--gpio-lines=", "four lines"},
        {"--gpio-lines=4294967296,27,22,23", "4294967296 is no line offset"},
        {"--gpio-lines", "needs a value"},
    };
    for (const auto& [argument, in_message] : refused) {
        Parsed p = parse({"--port=gpio:gpiochip0", argument});
        EXPECT_NE(p.error.find(in_message), std::string::npos) << argument << " gave: " << p.error;
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << argument;
    }
    // The lines come before the port here, so whether they belong to a GPIO port can be judged
    // only once all words are read.
    Parsed other = parse({"--gpio-lines=17,27,22,23", "--port=unix:/tmp/cable"});
    EXPECT_NE(other.error.find("--gpio-lines is for a GPIO port only"), std::string::npos) << other.error;
}

// Where the paths lead is found out later (drive_paths_test.cpp).
TEST(HostOptions, MapsDrivesInOrder) {
    // The letter is folded to a capital while value keeps the text as typed. A second mapping of D
    // does not replace the first: both stay in the list, in the order given.
    Parsed p = parse({"--drive=d=/tmp", "--drive=E=.", "--drive=D=/no/such/dir"});
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.options.drives.size(), 3u);
    EXPECT_EQ(p.options.drives[0].letter, 'D');
    EXPECT_EQ(p.options.drives[0].dir, "/tmp");
    EXPECT_EQ(p.options.drives[0].value, "d=/tmp");
    EXPECT_EQ(p.options.drives[1].letter, 'E');
    EXPECT_EQ(p.options.drives[1].dir, ".");
    EXPECT_EQ(p.options.drives[2].letter, 'D');
    EXPECT_EQ(p.options.drives[2].dir, "/no/such/dir");
}

// Each message is matched by a part of its text, so the wording around it may change, but it must
// stay on one line.
TEST(HostOptions, RefusesWhatIsNoOptionOfTheHostInOneLine) {
    struct Case {
        std::string argument;
        std::string in_message;
    };
    // Switches such as --help take no value, so "--help=yes" is unknown as a whole. Numbers must
    // be used up to their last character, which refuses "0x37x" and "50x", and neither I/O address
    // 0 nor TCP port 0 is accepted. An IPv6 address without brackets is refused because its colons
    // cannot be told from the one before the port.
    const std::vector<Case> cases = {
        {"--frobnicate", "unknown option --frobnicate"},
        {"--", "unknown option --"},
        {"--help=yes", "unknown option --help=yes"},
        {"--busy-poll=1", "unknown option --busy-poll=1"},
        {"--port", "--port needs a value"},
        {"--port=", "a port is"},
        {"--port=lpt1", "a port is"},
        {"--port=unix:", "needs the path"},
        {"--port=io:", "I/O address"},
        {"--port=io:0", "I/O address"},
        {"--port=io:0x37x", "I/O address"},
        {"--port=io:-1", "I/O address"},
        {"--port=io:0xfffe", "I/O address"},  // the control register would lie past 0xFFFF
        {"--port=gpio:", "needs the GPIO chip"},
        {"--port=tcp:", "host and TCP port"},
        {"--port=tcp:localhost", "host and TCP port"},
        {"--port=tcp::5000", "host and TCP port"},
        {"--port=tcp2:localhost:0", "host and TCP port"},
        {"--port=tcp:localhost:65536", "host and TCP port"},
        {"--port=tcp:localhost:50x", "host and TCP port"},
        {"--port=tcp:::1:5000", "IPv6 address in brackets"},
        {"--drive", "--drive needs a value"},
        {"--drive=D", "letter and a directory"},
        {"--drive=D=", "letter and a directory"},
        {"--drive=DD=/tmp", "letter and a directory"},
        {"--drive=1=/tmp", "no drive letter"},
    };
    for (const Case& c : cases) {
        Parsed p = parse({"H_0", c.argument});
        EXPECT_NE(p.error.find(c.in_message), std::string::npos) << c.argument << " gave: " << p.error;
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << c.argument;
    }
}

}  // namespace
}  // namespace tov::host
