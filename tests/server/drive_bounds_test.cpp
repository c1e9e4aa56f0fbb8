// Symbolic links and the drives: the file services follow a link only where
// it stays inside the root of some drive, so the peer never reads, writes or
// deletes anything outside them, whatever it asks for.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "host/pure/cp866.h"
#include "images/receive.h"
#include "server/catalogue.h"
#include "server/send_matching.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

// C: is jail/, D: is other/; outside/ belongs to no drive.
//   jail/real.txt                           a file of C:
//   jail/inner.lnk -> jail/real.txt         inside C:, followed
//   jail/shared.lnk -> other/shared.txt     inside D:, followed
//   jail/tools -> other                     a directory of D:, followed
//   jail/secret.lnk -> outside/secret.txt   leaves the drives
//   jail/up.lnk -> ../outside/secret.txt    the same, relative
//   jail/out -> outside                     a directory outside the drives
//   jail/beside.lnk -> disks/notes.txt      beside E:'s disk image, on no drive
class DriveBounds : public ServerTest {
protected:
    DriveBounds() {
        disk.tree.file("jail/real.txt", "real");
        disk.tree.file("other/shared.txt", "shared");
        disk.tree.file("outside/secret.txt", "secret");
        disk.tree.file("outside/sub/deep.txt", "deep");
        disk.tree.symlink("jail/inner.lnk", disk.tree.path("jail/real.txt"));
        disk.tree.symlink("jail/shared.lnk", disk.tree.path("other/shared.txt"));
        disk.tree.symlink("jail/tools", disk.tree.path("other"));
        disk.tree.symlink("jail/secret.lnk", disk.tree.path("outside/secret.txt"));
        disk.tree.symlink("jail/up.lnk", "../outside/secret.txt");
        disk.tree.symlink("jail/out", disk.tree.path("outside"));
        disk.tree.file("disks/notes.txt", "beside the image");
        disk.tree.symlink("jail/beside.lnk", disk.tree.path("disks/notes.txt"));
        EXPECT_TRUE(disk.files.map_drive('C', disk.tree.path("jail")));
        EXPECT_TRUE(disk.files.map_drive('D', disk.tree.path("other")));
        EXPECT_EQ(disk.files.map_image('E', disk.tree.path("disks/games.trd")), "");
        disk.files.start_in(disk.tree.path("jail"));
    }

    // Runs `serve` against a fresh cable whose peer receives a batch.
    sim::FetchOutcome fetch(const std::function<void(Session&)>& serve) {
        SimHost host;
        Session s(host.link, services(host));
        s.settings = session.settings;
        sim::FetchOutcome outcome;
        host.cable.run([&](sim::Peer& peer) { outcome = sim::receive_batch(peer); });
        serve(s);
        host.cable.read_status();
        host.cable.close();
        console_text += host.console.output();
        return outcome;
    }
    sim::FetchOutcome fetch_matching(const char* mask) {
        return fetch([&](Session& s) {
            argument = mask;
            send_matching(s, argument.data());
        });
    }
    std::string current_dir() {
        char dir[200];
        session.files.current_dir(dir, sizeof dir);
        return dir;
    }
    bool outside_untouched() const {
        return read_file(disk.tree.path("outside/secret.txt")) == "secret" &&
               read_file(disk.tree.path("disks/notes.txt")) == "beside the image" &&
               read_file(disk.tree.path("outside/sub/deep.txt")) == "deep";
    }
    static std::vector<std::string> names_of(const sim::FetchOutcome& o) {
        std::vector<std::string> names;
        for (const auto& image : o.images) names.emplace_back(image.begin(), image.begin() + 8);
        return names;
    }
    std::string console_text;
};

TEST_F(DriveBounds, TheCatalogueListsOnlyLinksThatStayInside) {
    sim::FetchOutcome o = fetch([](Session& s) { send_catalogue(s); });
    ASSERT_EQ(o.images.size(), 1u) << o.failure;
    std::uint16_t length = static_cast<std::uint16_t>(o.images[0][11] | o.images[0][12] << 8);
    EXPECT_EQ(std::string(o.images[0].begin() + 17, o.images[0].begin() + 17 + length),
              " -= C:\\ =-\r"
              "inner   .lnk 4\r"
              "real    .txt 4\r"
              "shared  .lnk 6\r");
}

TEST_F(DriveBounds, EraseSendsAndDeletesNothingOutside) {
    session.settings.erase = true;
    sim::FetchOutcome o = fetch_matching("*.*");
    EXPECT_EQ(names_of(o), (std::vector<std::string>{"inner.ln", "real.txt", "shared.l"}));
    EXPECT_TRUE(o.ended);
    EXPECT_FALSE(disk.tree.has("jail/real.txt"));
    EXPECT_TRUE(disk.tree.has("jail/secret.lnk"));
    EXPECT_TRUE(disk.tree.has("jail/up.lnk"));
    EXPECT_EQ(read_file(disk.tree.path("other/shared.txt")), "shared");  // the link went, not its file
    // Asked for by name or through the directory link, nothing outside is there.
    for (const char* mask : {"SECRET.LNK", "up.lnk", "BESIDE.LNK", "OUT\\*.*", "C:\\OUT\\SUB\\*.*", "out/secret.txt"}) {
        console_text.clear();
        sim::FetchOutcome none = fetch_matching(mask);
        EXPECT_EQ(none.announced, -1) << mask;
        EXPECT_NE(console_text.find("Нет файлов!"_cp866), std::string::npos) << mask;
    }
    EXPECT_TRUE(outside_untouched());
    EXPECT_TRUE(disk.tree.has("jail/secret.lnk"));
}

TEST_F(DriveBounds, ChangeDirFollowsALinkOnlyIntoADrive) {
    struct Case {
        const char* command;
        const char* dir;
    } cases[] = {
        {"C_OUT", "C:\\"},
        {"C_\\out\\sub", "C:\\"},
        {"C_tools", "C:\\tools"},  // other/, which is D:
        {"C_\\", "C:\\"},
        {"C_out\\..", "C:\\"},
    };
    for (const Case& c : cases) {
        command(c.command);
        EXPECT_EQ(current_dir(), c.dir) << c.command;
    }
    command("C_tools");
    EXPECT_EQ(disk.files.linux_current_dir(), disk.tree.path("jail/tools"));
}

TEST_F(DriveBounds, AReceivedFileIsNeverWrittenThroughALink) {
    // The first name a received SECRET gets is taken by a link that leads out.
    disk.tree.symlink("jail/SECRET__.$C", disk.tree.path("outside/planted.$C"));
    Bytes image = sim::make_image("SECRET", 'C', Bytes(100, 0x5A));
    sim::SendOutcome outcome;
    {
        SimHost host;
        Session s(host.link, services(host));
        host.cable.run([&](sim::Peer& peer) { outcome = sim::send_files(peer, {image}); });
        command(s, "C_OUT");  // refused: the file goes to C:\ all the same
        ASSERT_TRUE(receive_frame(s));
        receive_files(s);
        host.cable.read_status();
        host.cable.close();
    }
    EXPECT_EQ(outcome.stored, 1) << outcome.failure;
    EXPECT_EQ(read_file(disk.tree.path("jail/SECRET__.$C0")), std::string(image.begin(), image.end()));
    EXPECT_FALSE(disk.tree.has("outside/planted.$C"));
    EXPECT_FALSE(disk.tree.has("outside/SECRET__.$C"));
    EXPECT_TRUE(outside_untouched());
}

// The current directory swapped for a link that leads out after C entered
// it: the catalogue, a fetch and a received file each meet the swap, and
// none of them reads or writes outside the drives.
TEST_F(DriveBounds, ADirectorySwappedForALinkAfterCEnteredItLeadsNowhereOutside) {
    disk.tree.file("jail/sub/mine.txt", "mine");
    command("C_sub");
    ASSERT_EQ(current_dir(), "C:\\sub");
    std::filesystem::rename(disk.tree.path("jail/sub"), disk.tree.path("jail/sub.moved"));
    disk.tree.symlink("jail/sub", disk.tree.path("outside"));

    sim::FetchOutcome catalogue = fetch([](Session& s) { send_catalogue(s); });
    ASSERT_EQ(catalogue.images.size(), 1u) << catalogue.failure;
    const std::string listed(catalogue.images[0].begin() + 17, catalogue.images[0].end());
    EXPECT_EQ(listed.find("secret"), std::string::npos) << listed;
    EXPECT_EQ(fetch_matching("*.*").announced, -1);
    Bytes image = sim::make_image("TOSEND", 'C', Bytes(100, 0x5A));
    sim::SendOutcome outcome;
    {
        SimHost host;
        Session s(host.link, services(host));
        host.cable.run([&](sim::Peer& peer) { outcome = sim::send_files(peer, {image}); });
        ASSERT_TRUE(receive_frame(s));
        receive_files(s);
        host.cable.read_status();
        host.cable.close();
    }
    EXPECT_EQ(outcome.stored, 0);
    EXPECT_FALSE(disk.tree.has("outside/TOSEND__.$C"));
    EXPECT_TRUE(outside_untouched());
}

}  // namespace
}  // namespace tov::test
