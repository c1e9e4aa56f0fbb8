// Two sessions in one process, each on its own simulated cable, disk and
// console, their calls interleaved: neither sees the other's settings,
// frames, transfer buffer or line state.
#include <gtest/gtest.h>

#include "host/pure/cp866.h"
#include "images/receive.h"
#include "protocol/codes.h"
#include "server/commands.h"
#include "server/reports.h"
#include "server/session.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

Bytes data_of(std::size_t n, std::uint8_t seed) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7);
    return d;
}

// One whole set: a cable with its Spectrum, a disk and a session on them.
struct Side {
    Side() : session(host.link, {host.cable, host.clock, host.console, disk.faulty, shell}) {}
    void command(std::string text) {
        argument = std::move(text);
        run_command(session, argument.data());
    }
    SimHost host;
    Disk disk;
    RecordingShell shell;
    Session session;
    std::string argument;
};

TEST(TwoSessions, KeepTheirOwnStateWhileTheirCallsInterleave) {
    Side a;
    Side b;
    a.command("H_0");  // a stores bare data; b keeps the whole image
    b.command("E_1");
    const Bytes alpha = sim::make_image("ALPHA", 'C', data_of(300, 1));
    const Bytes beta = sim::make_image("BETA", 'B', data_of(700, 2));
    // a's Spectrum asks for the version first, then sends a file; b's the other way round.
    std::optional<std::string> text_a, text_b;
    sim::SendOutcome sent_a, sent_b;
    a.host.cable.run([&](sim::Peer& peer) {
        peer.send(Bytes{SI});
        text_a = sim::receive_text(peer);
        sent_a = sim::send_files(peer, {alpha});
    });
    b.host.cable.run([&](sim::Peer& peer) {
        sent_b = sim::send_files(peer, {beta});
        peer.send(Bytes{SI});
        text_b = sim::receive_text(peer);
    });

    ASSERT_TRUE(receive_frame(a.session));
    ASSERT_TRUE(receive_frame(b.session));
    EXPECT_EQ(a.session.rx.length, 1);
    EXPECT_EQ(a.session.rx.payload[0], SI);
    EXPECT_EQ(b.session.rx.length, COMMAND_FRAME_LENGTH);
    EXPECT_EQ(b.session.rx.payload[1], CMD_FILES);
    report_version(a.session);
    receive_files(b.session);
    ASSERT_TRUE(a.session.link.receive_within(a.session.rx, REPLY_ATTEMPTS));
    ASSERT_TRUE(b.session.link.receive_within(b.session.rx, REPLY_ATTEMPTS));
    report_version(b.session);
    EXPECT_EQ(a.session.rx.payload[1], CMD_FILES);
    receive_files(a.session);
    for (Side* side : {&a, &b}) {
        side->host.cable.read_status();
        side->host.cable.close();
        EXPECT_EQ(side->host.cable.script_error(), "");
    }

    EXPECT_EQ(sent_a.stored, 1) << sent_a.failure;
    EXPECT_EQ(sent_b.stored, 1) << sent_b.failure;
    EXPECT_EQ(read_file(a.disk.tree.path("ALPHA___.C")), std::string(alpha.begin() + 17, alpha.begin() + 17 + 300));
    EXPECT_EQ(read_file(b.disk.tree.path("BETA____.$B")), std::string(beta.begin(), beta.end()));
    EXPECT_FALSE(a.disk.tree.has("BETA____.$B"));
    EXPECT_FALSE(b.disk.tree.has("ALPHA___.C"));
    ASSERT_TRUE(text_a && text_b);
    EXPECT_NE(text_a->find("Принимать файлы как текст.\rПереданные файлы не удалять."_cp866), std::string::npos);
    EXPECT_NE(text_b->find("Принимать файлы как Hobeta.\rПереданные файлы удалять."_cp866), std::string::npos);
    // Each transfer buffer holds its own session's image, each log its own lines.
    EXPECT_TRUE(std::equal(alpha.begin(), alpha.end(), a.session.transfer_buffer.begin()));
    EXPECT_TRUE(std::equal(beta.begin(), beta.end(), b.session.transfer_buffer.begin()));
    EXPECT_NE(a.host.console.output().find("set HOBETA=0"), std::string::npos);
    EXPECT_EQ(a.host.console.output().find("set ERASE=1"), std::string::npos);
    EXPECT_NE(b.host.console.output().find("set ERASE=1"), std::string::npos);
    EXPECT_EQ(b.host.console.output().find("set HOBETA=0"), std::string::npos);
    // Each line counted only the requests on its own cable.
    EXPECT_EQ(a.host.link.start_requests(), a.host.cable.sent().size());
    EXPECT_EQ(b.host.link.start_requests(), b.host.cable.sent().size());
}

}  // namespace
}  // namespace tov::test
