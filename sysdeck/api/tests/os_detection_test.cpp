#include "common/buildinfo/BuildInfo.h"
#include "sysdeck/firmware/FirmwareServices.h"
#include "sysdeck/api/OsDetection.h"
#include "sysdeck/settings/PlaceholderSettingsService.h"
#include "sysdeck/settings/SettingsServiceDebian.h"
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

using sysdecktest::TempTree;

TEST(OsRelease, ReadsKeysAndUnquotedValues) {
    TempTree tree;
    tree.write("/etc/os-release",
               "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
               "NAME='single quoted'\n"
               "ID=debian\n"
               "ID=\"ubuntu\"\n"
               "\n"
               "  LEADING=blank\n"
               "NOEQUALS\n"
               "EMPTY=\n"
               "HOME_URL=\"https://www.debian.org/\"\n"
               "WITH_BLANK=a b\n");
    const OsRelease release = getOsRelease();
    EXPECT_EQ(release.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    // Only double quotes are stripped; single quotes stay part of the value, which is why 'debian'
    // matches no back-end further down.
    EXPECT_EQ(release.at("NAME"), "'single quoted'");
    EXPECT_EQ(release.at("ID"), "ubuntu");  // the later line wins
    // Nothing after the equals sign still gives a key with an empty value, whereas a line without
    // the sign gives no key.
    EXPECT_EQ(release.at("EMPTY"), "");
    EXPECT_EQ(release.at("HOME_URL"), "https://www.debian.org/");
    EXPECT_EQ(release.at("WITH_BLANK"), "a b");
    // A line that starts with blanks is dropped whole, so neither the trimmed nor the untrimmed
    // key exists.
    EXPECT_EQ(release.count("LEADING"), 0u);
    EXPECT_EQ(release.count("  LEADING"), 0u);
    EXPECT_EQ(release.count("NOEQUALS"), 0u);
}

TEST(OsRelease, MissingFileGivesAnEmptyMap) {
    TempTree tree;
    EXPECT_TRUE(getOsRelease().empty());
    // A directory in the file's place exists but has no text to read; the result must be the same
    // empty map, without an exception.
    tree.makeDirectory("/etc/os-release");
    EXPECT_TRUE(getOsRelease().empty());
}

TEST(BackendSelection, ForEachOsReleaseCase) {
    struct Case {
        std::string osRelease;
        SettingsBackend settings;
        // Expected while /etc/ovi/ovi-version is absent; the next test covers its presence.
        FirmwareBackend withoutMarker;
    };
    // The rows show three rules. ID and PRETTY_NAME are both needed: ID=debian alone selects None
    // twice. The ID must match exactly, so Debian with a capital gets no settings back-end. An
    // unknown ID in an otherwise complete file, such as fedora, still gets the Noop firmware
    // service.
    for (const Case& c : std::vector<Case>{
             {"ID=ampliphy\nPRETTY_NAME=\"Ampliphy\"\n", SettingsBackend::Yocto, FirmwareBackend::Rauc},
             {"ID=debian\nPRETTY_NAME=Debian\n", SettingsBackend::Debian, FirmwareBackend::Noop},
             {"ID=\"debian\"\nPRETTY_NAME=Debian\n", SettingsBackend::Debian, FirmwareBackend::Noop},
             {"ID=ubuntu\nPRETTY_NAME=Ubuntu\n", SettingsBackend::Debian, FirmwareBackend::Noop},
             {"ID=raspbian\nPRETTY_NAME=Raspbian\n", SettingsBackend::Debian, FirmwareBackend::Noop},
             {"ID=manjaro\nPRETTY_NAME=Manjaro\n", SettingsBackend::Debian, FirmwareBackend::Noop},
             {"ID='debian'\nPRETTY_NAME=Debian\n", SettingsBackend::None, FirmwareBackend::Noop},
             {"ID=Debian\nPRETTY_NAME=Debian\n", SettingsBackend::None, FirmwareBackend::Noop},
             {"ID=fedora\nPRETTY_NAME=Fedora\n", SettingsBackend::None, FirmwareBackend::Noop},
             {"ID=debian\n", SettingsBackend::None, FirmwareBackend::None},
             {"PRETTY_NAME=Debian\n", SettingsBackend::None, FirmwareBackend::None},
             {"garbage without equals\n", SettingsBackend::None, FirmwareBackend::None},
             {"", SettingsBackend::None, FirmwareBackend::None},
         }) {
        // A new tree for each row, so no row sees the file of the one before.
        TempTree tree;
        tree.write("/etc/os-release", c.osRelease);
        const OsRelease release = getOsRelease();
        EXPECT_EQ(selectSettingsBackend(release), c.settings) << c.osRelease;
        EXPECT_EQ(selectFirmwareBackend(release), c.withoutMarker) << c.osRelease;
    }
}

TEST(BackendSelection, TheMarkerFileOfAnyTypeSelectsMender) {
    // Only the presence of the path counts, not its content or type.
    for (const std::string kind : {"file", "empty", "directory"}) {
        TempTree tree;
        tree.write("/etc/os-release", "ID=debian\nPRETTY_NAME=Debian\n");
        if (kind == "file") tree.write("/etc/ovi/ovi-version", "1.2.3\n");
        if (kind == "empty") tree.write("/etc/ovi/ovi-version", "");
        if (kind == "directory") tree.makeDirectory("/etc/ovi/ovi-version");
        EXPECT_EQ(selectFirmwareBackend(getOsRelease()), FirmwareBackend::Mender) << kind;
    }
    // The Yocto image keeps RAUC even with the marker.
    TempTree tree;
    tree.write("/etc/os-release", "ID=ampliphy\nPRETTY_NAME=Ampliphy\n");
    tree.write("/etc/ovi/ovi-version", "");
    EXPECT_EQ(selectFirmwareBackend(getOsRelease()), FirmwareBackend::Rauc);
}

TEST(BackendSelection, FactoriesMakeTheSelectedImplementation) {
    TempTree tree;
    tree.write("/etc/os-release", "ID=ampliphy\nPRETTY_NAME=Ampliphy\n");
    // The factories read the files anew on each call, so rewriting os-release further down
    // switches the result within the same tree.
    auto yocto = createSettingsService();
    ASSERT_NE(dynamic_cast<SettingsServiceYocto*>(yocto.get()), nullptr);
    auto rauc = createFirmwareService();
    // The cast gives null for a null service and for a wrong class alike; ASSERT stops the test
    // before the pointer is used.
    ASSERT_NE(dynamic_cast<FirmwareServiceRauc*>(rauc.get()), nullptr);
    EXPECT_EQ(rauc->getUpdateFilePath(), "/data/update/update.raucb");

    tree.write("/etc/os-release", "ID=debian\nPRETTY_NAME=Debian\n");
    // The temporary service lives until the whole check is evaluated, so it needs no variable.
    EXPECT_NE(dynamic_cast<SettingsServiceDebian*>(createSettingsService().get()), nullptr);
    EXPECT_NE(dynamic_cast<FirmwareServiceNoop*>(createFirmwareService().get()), nullptr);
    tree.write("/etc/ovi/ovi-version", "");
    auto mender = createFirmwareService();
    ASSERT_NE(dynamic_cast<FirmwareServiceMender*>(mender.get()), nullptr);
    EXPECT_EQ(mender->getUpdateFilePath(), "/data/update/update.mender");

    tree.write("/etc/os-release", "ID=fedora\nPRETTY_NAME=Fedora\n");
    // An unknown system yields a null settings service, which callers must be ready for.
    EXPECT_EQ(createSettingsService(), nullptr);
}

TEST(FirmwareServiceNoop, AnswersItsFixedValues) {
    FirmwareServiceNoop noop;
    EXPECT_EQ(noop.getFirmwareId(), "noop");
    EXPECT_EQ(noop.getDescription(), "QEVO noop firmware (does nothing)");
    // The build's own version and time.
    EXPECT_EQ(noop.getFirmwareInfo().version, buildinfo::getVersion());
    EXPECT_EQ(noop.getFirmwareInfo().buildDate, buildinfo::getBuildTimestamp());
    EXPECT_EQ(noop.getUpdateFilePath(), "/tmp/unsupported-dummy-update-bundle");
    EXPECT_FALSE(noop.prepareUpload());
    EXPECT_FALSE(noop.updateFileExists());
    EXPECT_FALSE(noop.installUpdate());
    EXPECT_EQ(noop.cancelInstall(), 2);
    EXPECT_EQ(noop.getProgress(), 0);
    EXPECT_TRUE(noop.commitUpdate());
}

TEST(PlaceholderBackend, AnswersTheFailureValues) {
    PlaceholderSettingsService backend("test");
    EXPECT_EQ(backend.getSystemTime(), "");
    EXPECT_FALSE(backend.setSystemTime("2024-10-16T06:21:06Z"));
    EXPECT_FALSE(backend.reboot());
    EXPECT_TRUE(backend.getNetInterfaceInfo().empty());
    // Starts filled, to show that the failing call also empties the map and leaves no stale entry
    // behind.
    std::map<std::string, std::vector<std::string>> bridges{{"x", {"y"}}};
    EXPECT_FALSE(backend.getBridgeInterfaces(bridges));
    EXPECT_TRUE(bridges.empty());
    EXPECT_EQ(backend.getSysInfo().hostName, "");
    EXPECT_EQ(backend.ping("1.2.3.4", "eth0"), -1);
}

}  // namespace
}  // namespace veltra::qevo
