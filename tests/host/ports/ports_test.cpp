// The ppdev and direct-I/O backends through fakes of the kernel and the
// processor: which call each register access becomes, with which value; the
// claim and release order; the error lines.
#include <gtest/gtest.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/ports/io_port.h"
#include "host/ports/ppdev_port.h"

namespace tov::host {
namespace {

// The fake hands this out from open and expects it back in every ioctl and close.
constexpr int FAKE_FD = 7;

// Records every call as text; can fail one request with an errno value.
class FakePpdev : public PpdevCalls {
public:
    int open(const char* path, int& fd) override {
        calls.push_back(std::string("open ") + path);
        fd = open_error == 0 ? FAKE_FD : -1;
        return open_error;
    }
    // The value is touched only for the two writes and the status read, so the other requests may
    // come with a null pointer. A failing request is recorded like any other, which lets the tests
    // see where a claim stopped.
    int ioctl(int fd, unsigned long request, unsigned char* value) override {
        EXPECT_EQ(fd, FAKE_FD);
        std::string call = name(request);
        if (request == PPWDATA || request == PPWCONTROL) call += " " + std::to_string(*value);
        if (request == PPRSTATUS) *value = status;
        calls.push_back(call);
        // Only the one request fails, each time it is made; with the defaults the result is 0 for
        // all of them.
        return request == failing_request ? failing_error : 0;
    }
    void close(int fd) override {
        EXPECT_EQ(fd, FAKE_FD);
        calls.push_back("close");
    }

    // A request that is not listed gets its number as text, so an unexpected ioctl shows up
    // readably when the logs are compared.
    static std::string name(unsigned long request) {
        switch (request) {
        case PPEXCL: return "PPEXCL";
        case PPCLAIM: return "PPCLAIM";
        case PPRELEASE: return "PPRELEASE";
        case PPWDATA: return "PPWDATA";
        case PPWCONTROL: return "PPWCONTROL";
        case PPRSTATUS: return "PPRSTATUS";
        default: return "ioctl " + std::to_string(request);
        }
    }

    std::vector<std::string> calls;
    int open_error = 0;
    unsigned long failing_request = 0;
    int failing_error = 0;
    unsigned char status = 0;
};

using Calls = std::vector<std::string>;

TEST(PpdevPort, ClaimsExclusivelyMapsRegistersRawAndReleasesAtTheEnd) {
    FakePpdev kernel;
    kernel.status = 0xD7;  // every bit but the two lines: passed up as read
    {
        PpdevPort port(kernel, "/dev/parport0");
        ASSERT_EQ(port.open(), "");
        EXPECT_EQ(kernel.calls, (Calls{"open /dev/parport0", "PPEXCL", "PPCLAIM"}));
        kernel.calls.clear();

        // The values must come out unchanged, 0x0C as "PPWCONTROL 12" and 0xFF as "PPWDATA 255":
        // this backend neither masks nor inverts bits.
        port.write_control(0x0C);
        port.write_control(0x08);
        port.write_data(0x03);
        port.write_data(0xFF);
        EXPECT_EQ(port.read_status(), 0xD7);
        // 0x28 has exactly the bits that 0xD7 lacks, 3 and 5, so between them the two reads show
        // each status bit both set and clear.
        kernel.status = 0x28;
        EXPECT_EQ(port.read_status(), 0x28);
        EXPECT_EQ(kernel.calls, (Calls{"PPWCONTROL 12", "PPWCONTROL 8", "PPWDATA 3", "PPWDATA 255", "PPRSTATUS",
                                       "PPRSTATUS"}));
        kernel.calls.clear();

        // PPRELEASE has to precede close, as it needs the descriptor. The second release and the
        // destructor must then find nothing left to do.
        port.release();
        port.release();
        EXPECT_EQ(kernel.calls, (Calls{"PPRELEASE", "close"}));
        kernel.calls.clear();
    }
    EXPECT_EQ(kernel.calls, Calls{}) << "a port released already is not released again";
}

// Without an explicit release the destructor has to make the same two calls in the same order.
TEST(PpdevPort, ReleasesWhenDestroyedStillClaimed) {
    FakePpdev kernel;
    {
        PpdevPort port(kernel, "/dev/parport1");
        ASSERT_EQ(port.open(), "");
        kernel.calls.clear();
    }
    EXPECT_EQ(kernel.calls, (Calls{"PPRELEASE", "close"}));
}

TEST(PpdevPort, SaysWhyThePortCannotBeHadAndWhatToDo) {
    struct Case {
        const char* what;
        int open_error;
        unsigned long failing_request;
        int failing_error;
        // The whole log is expected, so a row also fixes how far the claim gets and what is
        // undone: nothing after a failed open, only close after a refused PPEXCL or PPCLAIM.
        Calls calls;
        std::vector<std::string> in_message;
    };
    // Several errno values lead to the same advice: ENXIO from open, EBUSY from PPEXCL and ENXIO
    // from PPCLAIM must all name the printer driver lp. ENOTTY from the first ioctl instead means
    // that the device is not ppdev at all.
    const std::vector<Case> cases = {
        // A machine without a parallel port: every other kind of port is named.
        {"missing device", ENOENT, 0, 0, {"open /dev/parport9"},
         {"/dev/parport9", "--port=/dev/parportN", "io:0xBASE", "unix2:PATH", "unix:PATH", "gpio:CHIP"}},
        {"no permission", EACCES, 0, 0, {"open /dev/parport9"}, {"/dev/parport9", "group lp"}},
        {"held by lp at open", ENXIO, 0, 0, {"open /dev/parport9"}, {"/dev/parport9", "printer driver lp"}},
        {"held by lp at PPEXCL", 0, PPEXCL, EBUSY, {"open /dev/parport9", "PPEXCL", "close"},
         {"/dev/parport9", "printer driver lp"}},
        {"claim refused", 0, PPCLAIM, ENXIO, {"open /dev/parport9", "PPEXCL", "PPCLAIM", "close"},
         {"/dev/parport9", "printer driver lp"}},
        {"not a ppdev device", 0, PPEXCL, ENOTTY, {"open /dev/parport9", "PPEXCL", "close"},
         {"/dev/parport9", "no ppdev"}},
    };
    for (const Case& c : cases) {
        FakePpdev kernel;
        kernel.open_error = c.open_error;
        kernel.failing_request = c.failing_request;
        kernel.failing_error = c.failing_error;
        PpdevPort port(kernel, "/dev/parport9");
        std::string message = port.open();
        for (const std::string& part : c.in_message)
            EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << c.what;
        // This follows a failed open and must add nothing to the log, neither a PPRELEASE nor a
        // second close.
        port.release();
        EXPECT_EQ(kernel.calls, c.calls) << c.what << ": an unclaimed port is never released, only closed";
    }
}

TEST(PpdevPortDeathTest, AFailingRegisterAccessEndsTovWithOneLine) {
    FakePpdev kernel;
    kernel.failing_request = PPRSTATUS;
    kernel.failing_error = EIO;
    PpdevPort port(kernel, "/dev/parport0");
    ASSERT_EQ(port.open(), "");
    // The exit happens in a child process. The parent's port is still claimed and is released
    // normally afterwards, since only PPRSTATUS fails.
    EXPECT_EXIT(port.read_status(), testing::ExitedWithCode(1), "^tov: port /dev/parport0: reading the status register failed");
}

// Addresses and values are logged in decimal, which is how the expected texts are built from the
// base.
class FakeIo : public RawIo {
public:
    int allow(std::uint16_t first, unsigned count) override {
        calls.push_back("allow " + std::to_string(first) + " " + std::to_string(count));
        return allow_error;
    }
    void out(std::uint16_t address, std::uint8_t value) override {
        calls.push_back("out " + std::to_string(address) + " " + std::to_string(value));
    }
    // The same status is returned for every address, so only the log shows whether the right
    // register was read.
    std::uint8_t in(std::uint16_t address) override {
        calls.push_back("in " + std::to_string(address));
        return status;
    }
    Calls calls;
    int allow_error = 0;
    std::uint8_t status = 0;
};

TEST(IoPort, UsesTheThreeRegistersAtTheBase) {
    // For 0x378, which is 888, the calls are "allow 888 3", data at 888, control at 890 and status
    // at 889. The second base, 53264, lies far above the first 1024 ports and would expose an
    // address cut to fewer bits.
    for (std::uint16_t base : {std::uint16_t{0x378}, std::uint16_t{0xD010}}) {
        FakeIo io;
        io.status = 0x7F;
        IoPort port(io, base, "io:base");
        ASSERT_EQ(port.open(), "");
        port.write_data(2);
        port.write_control(0x0C);
        EXPECT_EQ(port.read_status(), 0x7F);
        const std::string b = std::to_string(base);
        EXPECT_EQ(io.calls, (Calls{"allow " + b + " 3", "out " + b + " 2", "out " + std::to_string(base + 2) + " 12",
                                   "in " + std::to_string(base + 1)}));
    }
}

TEST(IoPort, SaysWhenRawIoIsNotAllowed) {
    FakeIo io;
    // Access is refused before any register is touched, and open has to return that as a message
    // which names the port as the caller spelled it.
    io.allow_error = EPERM;
    IoPort port(io, 0x378, "io:0x378");
    std::string message = port.open();
    EXPECT_NE(message.find("io:0x378"), std::string::npos) << message;
    EXPECT_NE(message.find("no right to do raw port I/O"), std::string::npos) << message;
}

}  // namespace
}  // namespace tov::host
