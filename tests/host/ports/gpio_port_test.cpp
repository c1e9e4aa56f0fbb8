// The GPIO backend through a fake of the kernel's GPIO character device: how
// the four lines are found, checked and requested; which line values each
// data write sets and which status bits the inputs give; the release; every
// refusal and its line; EINTR.
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/ports/gpio_port.h"
#include "host/pure/options.h"

namespace tov::host {
namespace {

// The two descriptors differ so that the fake can check, call by call, that chip requests arrive
// on the chip and value requests on the requested lines, and so that close can record which of the
// two was given up.
constexpr int CHIP_FD = 5;
constexpr int LINES_FD = 9;
// With 54 lines the valid offsets are 0 to 53, which makes 54 the first offset that the refusal
// test can use as out of range.
constexpr std::uint32_t PI_LINES = 54;

using Calls = std::vector<std::string>;

// The fields are independent of each other: a line can be used and still have an empty consumer,
// or an empty name, and the refusal test needs both forms to check how the message reads then.
struct FakeLine {
    std::string name;
    std::string consumer;
    bool used = false;
};

// A chip of named lines. Records every call as text ("open PATH", "chipinfo",
// "lineinfo N", "request A,B,C,D", "set BITS/MASK", "get MASK", "close chip",
// "close lines"); a call can fail, by its first word, with an errno value a
// number of times (-1: always).
class FakeGpio : public GpioCalls {
public:
    // Each line is free and named after its own offset, so "GPIO17" and "17" lead to the same
    // line. A test that wants another name, or a holder, overwrites the entry before the port
    // opens.
    FakeGpio() {
        for (std::uint32_t i = 0; i < PI_LINES; ++i) lines.push_back(FakeLine{"GPIO" + std::to_string(i), "", false});
    }

    // The call is recorded before the failure is looked up, so refused and interrupted tries show
    // in the log too. As in the other calls, the result is the errno value itself, with 0 for
    // success.
    int open(const char* path, int& fd) override {
        calls.push_back(std::string("open ") + path);
        int error = failure("open");
        fd = error == 0 ? CHIP_FD : -1;
        return error;
    }

    // The type behind arg depends on the request, so each branch casts it for itself. The log
    // entry precedes the failure check in every branch, which lets the tests count retries.
    int ioctl(int fd, unsigned long request, void* arg) override {
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            EXPECT_EQ(fd, CHIP_FD);
            calls.push_back("chipinfo");
            auto& info = *static_cast<gpiochip_info*>(arg);
            std::strcpy(info.name, "gpiochip0");
            std::strcpy(info.label, "pinctrl-bcm2711");
            info.lines = static_cast<std::uint32_t>(lines.size());
            return failure("chipinfo");
        }
        if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
            EXPECT_EQ(fd, CHIP_FD);
            auto& info = *static_cast<gpio_v2_line_info*>(arg);
            calls.push_back("lineinfo " + std::to_string(info.offset));
            if (int error = failure("lineinfo")) return error;
            // This gives the same EINVAL as the failure set for a kernel without uAPI v2. The port
            // can only tell the two apart by comparing the offset with the line count from
            // chipinfo, and the refusal test expects a different message for each.
            if (info.offset >= lines.size()) return EINVAL;
            const FakeLine& line = lines[info.offset];
            std::snprintf(info.name, sizeof info.name, "%s", line.name.c_str());
            std::snprintf(info.consumer, sizeof info.consumer, "%s", line.consumer.c_str());
            info.flags = line.used ? GPIO_V2_LINE_FLAG_USED : 0;
            return 0;
        }
        if (request == GPIO_V2_GET_LINE_IOCTL) {
            EXPECT_EQ(fd, CHIP_FD);
            auto& r = *static_cast<gpio_v2_line_request*>(arg);
            std::string call = "request";
            // The bound by GPIO_V2_LINES_MAX keeps a wrong num_lines from reading past the offsets
            // array; the test then fails on the recorded text instead.
            for (std::uint32_t i = 0; i < r.num_lines && i < GPIO_V2_LINES_MAX; ++i)
                call += (i == 0 ? " " : ",") + std::to_string(r.offsets[i]);
            calls.push_back(call);
            // The copy is taken before any failure is returned and before the fake fills in fd, so
            // it holds what the port asked for.
            requested = r;
            // The line becomes used only here, after the port's own checks saw it free. The name
            // "pigpiod" can therefore reach the message only if the port asks for the line info
            // again after EBUSY.
            if (taken_at_request >= 0) {
                lines[static_cast<std::size_t>(taken_at_request)] = FakeLine{"GPIO23", "pigpiod", true};
                return EBUSY;
            }
            if (int error = failure("request")) return error;
            r.fd = LINES_FD;
            return 0;
        }
        auto& values = *static_cast<gpio_v2_line_values*>(arg);
        if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
            EXPECT_EQ(fd, LINES_FD);
            // Bits and mask are written in decimal and count positions in the request, not offsets
            // on the chip: "set 1/3" drives the first requested line high and the second low.
            calls.push_back("set " + std::to_string(values.bits) + "/" + std::to_string(values.mask));
            return failure("set");
        }
        // For mask 12 and inputs 8 the returned bits are all ones except bit 2, so a port that
        // tested an unmasked bit would see a line that is high.
        if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
            EXPECT_EQ(fd, LINES_FD);
            calls.push_back("get " + std::to_string(values.mask));
            // The kernel fills only the masked bits; the rest is noise here,
            // which the port must not look at.
            values.bits = inputs | ~values.mask;
            return failure("get");
        }
        // The failure does not stop the test; EINVAL lets the port take its ordinary error path.
        ADD_FAILURE() << "unexpected ioctl " << request;
        return EINVAL;
    }

    void close(int fd) override {
        EXPECT_TRUE(fd == CHIP_FD || fd == LINES_FD) << fd;
        calls.push_back(fd == CHIP_FD ? "close chip" : "close lines");
    }

    // The lookup is logged as well, because the refusal test tells a failed open from a later
    // failure by the second entry.
    std::string group_of(const char* path) override {
        calls.push_back(std::string("group ") + path);
        return group;
    }

    // A later setting for the same call replaces the earlier one, count included, so a spent
    // failure can be armed again.
    void fail(const std::string& call, int error, int times = -1) { failures[call] = Failure{error, times}; }

    std::vector<FakeLine> lines;
    Calls calls;
    std::string group = "gpio";
    std::uint64_t inputs = 0;  // the values of the request's lines, bit i for line i
    gpio_v2_line_request requested{};
    int taken_at_request = -1;  // a line that another program takes just before the request

private:
    struct Failure {
        int error;
        int times;
    };
    // Each lookup uses up one failure of a positive count: with 3, three calls fail and the fourth
    // succeeds. At 0 the entry stays but has no effect, and -1 is never counted down.
    int failure(const std::string& call) {
        auto it = failures.find(call);
        if (it == failures.end() || it->second.times == 0) return 0;
        if (it->second.times > 0) --it->second.times;
        return it->second.error;
    }
    std::map<std::string, Failure> failures;
};

// EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
GpioLineChoices lines_of(const std::string& text) {
    GpioLineChoices lines{};
    EXPECT_EQ(parse_gpio_lines(text, lines), "") << text;
    return lines;
}

// Lines given by number need no search by name, so there is one lineinfo for each, in the order of
// the choice, and the request keeps that order. The positions matter later: bits 0 and 1 are the
// outputs 17 and 27, bits 2 and 3 the inputs 22 and 23.
const Calls DEFAULT_CLAIM = {"open /dev/gpiochip0", "chipinfo", "lineinfo 17", "lineinfo 27", "lineinfo 22",
                             "lineinfo 23", "request 17,27,22,23", "close chip"};

TEST(GpioPort, ClaimsTheFourLinesInOneRequestAndDrivesTheOutputsLowBeforeGivingThemUp) {
    FakeGpio kernel;
    {
        GpioPort port(kernel, "/dev/gpiochip0", lines_of(DEFAULT_GPIO_LINES), "gpio:gpiochip0");
        ASSERT_EQ(port.open(), "");
        EXPECT_EQ(kernel.calls, DEFAULT_CLAIM) << "the chip is closed once the lines are requested";

        const gpio_v2_line_request& r = kernel.requested;
        EXPECT_EQ(r.num_lines, 4u);
        EXPECT_STREQ(r.consumer, "tov");
        EXPECT_EQ(r.config.flags, GPIO_V2_LINE_FLAG_INPUT) << "every line not named otherwise is an input";
        ASSERT_EQ(r.config.num_attrs, 2u);
        EXPECT_EQ(r.config.attrs[0].attr.id, GPIO_V2_LINE_ATTR_ID_FLAGS);
        EXPECT_EQ(r.config.attrs[0].attr.flags, GPIO_V2_LINE_FLAG_OUTPUT);
        EXPECT_EQ(r.config.attrs[0].mask, 0x3u) << "the first two lines are the outputs";
        EXPECT_EQ(r.config.attrs[1].attr.id, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
        EXPECT_EQ(r.config.attrs[1].attr.values, 0u) << "and they start low";
        EXPECT_EQ(r.config.attrs[1].mask, 0x3u);

        kernel.calls.clear();
        port.release();
        port.release();
        // The order counts: the outputs can be set only while the lines' descriptor is open. The
        // second release adds nothing.
        EXPECT_EQ(kernel.calls, (Calls{"set 0/3", "close lines"}));
        kernel.calls.clear();
    }
    EXPECT_EQ(kernel.calls, Calls{}) << "lines given up already are not given up again";

    {
        GpioPort port(kernel, "/dev/gpiochip0", lines_of(DEFAULT_GPIO_LINES), "gpio:gpiochip0");
        ASSERT_EQ(port.open(), "");
        // Both outputs are high now, so the "set 0/3" of the destructor is a real change of level.
        port.write_data(3);
        kernel.calls.clear();
    }
    EXPECT_EQ(kernel.calls, (Calls{"set 0/3", "close lines"})) << "a port destroyed while it holds the lines";
}

TEST(GpioPort, DataBitsZeroAndOneDriveTheOutputsAndTheInputsAreStatusBitsThreeAndFive) {
    FakeGpio kernel;
    GpioPort port(kernel, "/dev/gpiochip0", lines_of(DEFAULT_GPIO_LINES), "gpio:gpiochip0");
    ASSERT_EQ(port.open(), "");
    kernel.calls.clear();

    struct Write {
        std::uint8_t data;
        const char* call;
    };
    // The last four rows repeat the first four with bits 2 to 7 set: 0xFD has the low bits 01 and
    // must give "set 1/3", so the upper data bits may not leak into the values.
    for (const Write& w : {Write{0, "set 0/3"}, Write{1, "set 1/3"}, Write{2, "set 2/3"}, Write{3, "set 3/3"},
                           Write{0xFC, "set 0/3"}, Write{0xFD, "set 1/3"}, Write{0xFE, "set 2/3"},
                           Write{0xFF, "set 3/3"}}) {
        port.write_data(w.data);
        EXPECT_EQ(kernel.calls, Calls{w.call}) << "data " << int(w.data);
        kernel.calls.clear();
    }

    port.write_control(0x0C);
    port.write_control(0x08);
    port.write_control(0xFF);
    EXPECT_EQ(kernel.calls, Calls{}) << "the control register has no line";

    struct Read {
        std::uint64_t inputs;  // bit 2: peer data, bit 3: peer clock
        std::uint8_t status;
    };
    // Request bit 2 becomes status bit 3 (0x4 gives 0x08) and request bit 3 becomes status bit 5
    // (0x8 gives 0x20); the lines are not inverted. The mask 12 is those two request bits.
    for (const Read& r : {Read{0x0, 0x00}, Read{0x4, 0x08}, Read{0x8, 0x20}, Read{0xC, 0x28}}) {
        kernel.inputs = r.inputs;
        EXPECT_EQ(port.read_status(), r.status) << "inputs " << r.inputs;
        EXPECT_EQ(kernel.calls, Calls{"get 12"}) << "only the two inputs are asked for";
        kernel.calls.clear();
    }
}

TEST(GpioPort, FindsLinesByNameOnTheChip) {
    FakeGpio kernel;
    kernel.lines[3].name = "CABLE_DOUT";
    kernel.lines[8].name = "CABLE_DIN";
    kernel.lines[9].name = "CABLE_CIN";
    kernel.lines[12].name = "CABLE_DIN";  // a second line of the name: the first counts
    GpioPort port(kernel, "/dev/gpiochip1", lines_of("CABLE_DOUT,5,CABLE_DIN,CABLE_CIN"), "gpio:gpiochip1");
    ASSERT_EQ(port.open(), "");
    Calls expected = {"open /dev/gpiochip1", "chipinfo"};
    for (int offset = 0; offset <= 9; ++offset) expected.push_back("lineinfo " + std::to_string(offset));
    for (const char* call : {"lineinfo 3", "lineinfo 5", "lineinfo 8", "lineinfo 9", "request 3,5,8,9", "close chip"})
        expected.push_back(call);
    EXPECT_EQ(kernel.calls, expected) << "the chip is looked through only until every name is found";
}

TEST(GpioPort, SaysWhyTheLinesCannotBeHadAndWhatToDo) {
    struct Case {
        const char* what;
        std::string lines;
        // A plain function pointer is enough because the lambdas capture nothing; they get the
        // fake as an argument.
        void (*set_up)(FakeGpio&);
        std::vector<std::string> in_message;
    };
    const std::vector<Case> cases = {
        {"no chip", DEFAULT_GPIO_LINES, [](FakeGpio& k) { k.fail("open", ENOENT); },
         {"no GPIO chip /dev/gpiochip0", "gpioinfo", "--port=gpio:"}},
        {"no permission", DEFAULT_GPIO_LINES, [](FakeGpio& k) { k.fail("open", EACCES); },
         {"no permission to use /dev/gpiochip0", "join the group gpio", "adduser $USER gpio"}},
        {"no permission, chip of root", DEFAULT_GPIO_LINES,
         [](FakeGpio& k) {
             k.fail("open", EACCES);
             k.group = "root";
         },
         {"no permission", "only root", "udev rule"}},
        {"no GPIO chip at all", DEFAULT_GPIO_LINES, [](FakeGpio& k) { k.fail("chipinfo", ENOTTY); },
         {"/dev/gpiochip0 is no GPIO chip", "gpioinfo"}},
        {"kernel without uAPI v2", DEFAULT_GPIO_LINES, [](FakeGpio& k) { k.fail("lineinfo", EINVAL); },
         {"uAPI v2", "update the kernel"}},
        {"line out of range", "17,27,22,54", [](FakeGpio&) {},
         {"line 54 is out of range", "gpiochip0 has 54 lines, 0 to 53", "--gpio-lines"}},
        {"no line of that name", "17,27,22,CLOCK_IN", [](FakeGpio&) {},
         {"no line is named CLOCK_IN on gpiochip0", "gpioinfo gpiochip0", "--gpio-lines"}},
        {"a line twice", "17,GPIO17,22,23", [](FakeGpio&) {}, {"line 17 is given twice (as 17 and GPIO17", "differ"}},
        {"held by a named program", DEFAULT_GPIO_LINES,
         [](FakeGpio& k) { k.lines[22] = FakeLine{"GPIO22", "gpio-keys", true}; },
         {"line 22 (GPIO22) is held by \"gpio-keys\"", "end that program", "--gpio-lines"}},
        {"held by a program without a name", DEFAULT_GPIO_LINES,
         [](FakeGpio& k) { k.lines[27] = FakeLine{"", "", true}; },
         {"line 27 is held by another program, which gives no name"}},
        {"taken just before the request", DEFAULT_GPIO_LINES, [](FakeGpio& k) { k.taken_at_request = 23; },
         {"line 23 (GPIO23) is held by \"pigpiod\""}},
        {"request refused", DEFAULT_GPIO_LINES, [](FakeGpio& k) { k.fail("request", EIO); },
         {"requesting the lines failed", std::strerror(EIO)}},
    };
    for (const Case& c : cases) {
        FakeGpio kernel;
        c.set_up(kernel);
        GpioPort port(kernel, "/dev/gpiochip0", lines_of(c.lines), "gpio:gpiochip0");
        std::string message = port.open();
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the message begins with the port's name.
        EXPECT_EQ(message.rfind("port gpio:gpiochip0: ", 0), 0u) << c.what << ": " << message;
        for (const std::string& part : c.in_message)
            EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << c.what;

        ASSERT_FALSE(kernel.calls.empty());
        // Whether the chip was opened is read from the log: a failed open leaves that one entry,
        // or is followed by the group lookup for the permission message. Any other second entry
        // means that the chip descriptor exists and has to be closed.
        bool opened = kernel.calls.size() > 1 && kernel.calls[1] != "group /dev/gpiochip0";
        if (opened) {
            EXPECT_EQ(kernel.calls.back(), "close chip") << c.what << ": the chip is closed again";
        }
        kernel.calls.clear();
        port.release();
        port.write_control(0);
        EXPECT_EQ(kernel.calls, Calls{}) << c.what << ": no lines are held, so none are given up";
    }
}

TEST(GpioPort, RetriesEveryCallThatASignalInterrupted) {
    FakeGpio kernel;
    // Three interruptions for each name mean four tries. The count for "lineinfo" is shared by the
    // four lines, so the first line uses it up.
    for (const char* call : {"open", "chipinfo", "lineinfo", "request", "set", "get"}) kernel.fail(call, EINTR, 3);
    GpioPort port(kernel, "/dev/gpiochip0", lines_of(DEFAULT_GPIO_LINES), "gpio:gpiochip0");
    ASSERT_EQ(port.open(), "");
    kernel.calls.clear();
    port.write_data(1);
    kernel.inputs = 0x8;
    EXPECT_EQ(port.read_status(), 0x20);
    EXPECT_EQ(kernel.calls, (Calls{"set 1/3", "set 1/3", "set 1/3", "set 1/3", "get 12", "get 12", "get 12", "get 12"}));

    // The earlier count for "set" is spent, so it is armed again: two interrupted tries and one
    // that succeeds must all come before the lines are closed.
    kernel.fail("set", EINTR, 2);
    kernel.calls.clear();
    port.release();
    EXPECT_EQ(kernel.calls, (Calls{"set 0/3", "set 0/3", "set 0/3", "close lines"}));
}

TEST(GpioPortDeathTest, AFailingLineAccessEndsTovWithOneLine) {
    struct Case {
        const char* call;
        int error;
        const char* message;
    };
    for (const Case& c : {Case{"get", EIO, "^tov: port gpio:gpiochip0: reading the input lines failed: "},
                          Case{"set", ENODEV, "^tov: port gpio:gpiochip0: setting the output lines failed: "},
                          Case{"get", EINTR, "^tov: port gpio:gpiochip0: reading the input lines failed: "}}) {
        FakeGpio kernel;
        GpioPort port(kernel, "/dev/gpiochip0", lines_of(DEFAULT_GPIO_LINES), "gpio:gpiochip0");
        ASSERT_EQ(port.open(), "");
        kernel.fail(c.call, c.error);  // EINTR without end: given up after a bounded number of tries
        if (std::string(c.call) == "get") {
            // The statement runs in a child process, so the exit does not end the test. The
            // parent's port still holds its lines and gives them up when destroyed, with the
            // failure still in force; in the "set" row that release must therefore not end the
            // process.
            EXPECT_EXIT(port.read_status(), testing::ExitedWithCode(1), c.message) << c.error;
        } else {
            EXPECT_EXIT(port.write_data(2), testing::ExitedWithCode(1), c.message) << c.error;
        }
    }
}

}  // namespace
}  // namespace tov::host
