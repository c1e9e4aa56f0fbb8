// The version and status texts.
#include <gtest/gtest.h>

#include <cstring>

#include "host/pure/cp866.h"
#include "server/commands.h"
#include "server/reports.h"
#include "server/reports_text.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

class Reports : public ServerTest {
protected:
    // Makes the report while `host`'s Spectrum takes its text.
    static std::string take_text(ImagesSession& s, SimHost& host, void (*report)(ImagesSession&)) {
        std::string text = "(none)";
        host.cable.run([&](sim::Peer& peer) {
            auto f = sim::receive_text(peer);
            if (f) text = *f;
        });
        report(s);
        host.cable.read_status();
        host.cable.close();
        return text;
    }
    std::string take_text(void (*report)(ImagesSession&)) { return take_text(session, sim, report); }
};

TEST_F(Reports, VersionWorkedExamples) {
    disk.tree.dir("ZX");
    command("C_ZX");
    std::string text = take_text(report_version);
    EXPECT_EQ(text, std::string("-= Tervask-Obrin-Velamor v1.12 =-\rТекущий каталог:\rC:\\ZX\r"
                                "Принимать файлы как Hobeta.\rПереданные файлы не удалять.\r"_cp866));
    EXPECT_EQ(text.size(), 114u);
    EXPECT_TRUE(logged(" ask version "));

    disk.tree.dir("d");
    disk.files.map_drive('D', disk.tree.path("d"));
    command("C_D:\\");
    command("H_0");
    command("E_1");
    SimHost again;
    Session s(again.link, services(again));
    s.settings = session.settings;
    sim.cable.close();
    std::string second = take_text(s, again, report_version);
    EXPECT_EQ(second, std::string("-= Tervask-Obrin-Velamor v1.12 =-\rТекущий каталог:\rD:\\\r"
                                  "Принимать файлы как текст.\rПереданные файлы удалять.\r"_cp866));
    EXPECT_EQ(second.size(), 108u);
}

TEST_F(Reports, StatusWorkedExampleAndSettings) {
    disk.tree.dir("ZX");
    command("C_ZX");
    EXPECT_EQ(take_text(report_status), "H: On \rD: Off\rC: C:\\ZX\r");
    EXPECT_EQ(sim.console.output().find("ask"), std::string::npos);  // the I command logs, not the report
}

TEST_F(Reports, StatusInTheRootWithTheOtherSettings) {
    session.settings.hobeta = false;
    session.settings.erase = true;
    EXPECT_EQ(take_text(report_status), "H: Off\rD: On \rC: C:\\\r");
}

TEST_F(Reports, ADeepDirectoryIsShortenedToFitTheFrame) {
    std::string deep;
    for (int i = 0; i < 12; ++i) deep += "/directory_" + std::to_string(i) + "_with_a_long_name";
    disk.tree.dir(deep.substr(1));
    ASSERT_EQ(disk.files.change_dir(("C:" + deep).c_str()), 0);
    std::string text = take_text(report_version);
    EXPECT_LE(text.size(), 261u);
    std::size_t at = text.find("C:\\...");
    ASSERT_NE(at, std::string::npos) << sim::utf8(text);
    EXPECT_NE(text.find("directory_11_with_a_long_name\r"), std::string::npos) << sim::utf8(text);
    EXPECT_TRUE(text.ends_with("удалять.\r"_cp866));
}

}  // namespace
}  // namespace tov::test
