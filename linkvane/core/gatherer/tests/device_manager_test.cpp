#include "linkvane/core/gatherer/DeviceManager.h"
#include "linkvane/core/gatherer/tests/TestGatherer.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace veltra::qevo;

namespace {

class DeviceManagerTest : public ::testing::Test {
protected:
    // Binary mode keeps the bytes as given. The stream is a temporary, so it is closed at the end
    // of the statement and the file is complete before a manager looks at it.
    void writeFile(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Only constructs the manager; the caller still has to call initialStart. The factory is
    // shared with the fixture, so a test can change it before this call.
    std::unique_ptr<DeviceManager> makeManager() {
        return std::make_unique<DeviceManager>(bus, dir.path().string(), factory);
    }
    // Keeps the order of getMasterInfos, so comparing with {1, 3, 4} checks the order of the list
    // as well as its content.
    static std::vector<std::uint32_t> numbersOf(DeviceManager& manager) {
        std::vector<std::uint32_t> numbers;
        for (const auto& info : manager.getMasterInfos()) {
            numbers.push_back(static_cast<std::uint32_t>(info.masterNumber));
        }
        return numbers;
    }

    veltra::testing::TempDir dir;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    // The test keeps its own pointer to the factory: withHost is set through it before a start,
    // and made() is counted through it afterwards.
    std::shared_ptr<lvtest::TestGathererFactory> factory = std::make_shared<lvtest::TestGathererFactory>();
};

// The on-board master needs no file: the scan reports 0 configurations while initialStart returns
// 1. Stopping does not drop a master, so getMaster(1) must still give a valid pointer at the end.
TEST_F(DeviceManagerTest, EmptyDirectoryGivesTheOnBoardMasterRunning) {
    veltra::testing::LogCapture log;
    auto manager = makeManager();
    EXPECT_EQ(manager->initialStart(), 1u);
    ASSERT_NE(manager->getMaster(1), nullptr);
    EXPECT_TRUE(manager->getMaster(1)->isRunning());
    EXPECT_EQ(manager->getMaster(2), nullptr);
    EXPECT_TRUE(log.contains("[info] DeviceManager initial start of master with id: 1"));
    EXPECT_TRUE(log.contains("[info] DeviceManager located 0 configurations in " + dir.path().string()));
    manager->stopMasters();
    EXPECT_FALSE(manager->getMaster(1)->isRunning());
}

// Of six entries only two become masters. master1 and master3 are usable, master5 does not parse,
// master6 has the wrong extension, master7 has an unknown type and master8 is a directory.
TEST_F(DeviceManagerTest, MasterFilesDecideWhichMastersExist) {
    writeFile("master1.json", R"({"typeId":1,"ports":[]})");
    writeFile("master3.json", R"({"typeId":2,"ipAddress":"10.0.0.3"})");
    writeFile("master5.json", "{ not json");
    writeFile("master6.txt", R"({"typeId":2})");
    writeFile("master7.json", R"({"typeId":9})");
    fs::create_directories(dir / "master8.json");
    veltra::testing::LogCapture log;
    auto manager = makeManager();
    EXPECT_EQ(manager->initialStart(), 2u);
    EXPECT_EQ(numbersOf(*manager), (std::vector<std::uint32_t>{1, 3}));
    const std::string five = (dir / "master5.json").string();
    EXPECT_TRUE(log.contains("[warning] DeviceManager::getTypeFromConfig(" + five + ") could not load json"));
    // The text file's name is logged but its type is never read, so the extension is judged
    // between those two steps. The directory is dropped even before its name is logged.
    EXPECT_FALSE(log.contains("getTypeFromConfig(" + (dir / "master6.txt").string()));
    EXPECT_TRUE(log.contains("[info] DeviceManager looking at master6.txt"));
    EXPECT_FALSE(log.contains("DeviceManager looking at master8.json"));

    // A new master takes the number after the highest.
    EXPECT_TRUE(manager->addMaster(static_cast<std::int32_t>(MasterType::EIP), "10.0.0.4"));
    // The free number 2 is not filled: the highest is 3, so the new master gets 4.
    EXPECT_EQ(numbersOf(*manager), (std::vector<std::uint32_t>{1, 3, 4}));
    EXPECT_TRUE(manager->getMaster(4)->isRunning());
    manager->stopMasters();
}

// UNKNOWN has three causes, which only the log tells apart: an integer that names no known type (0
// or 3), a typeId that is missing, negative or no integer (1.0 and "1" included), and text that is
// not JSON, such as an empty file.
TEST_F(DeviceManagerTest, TypeIdTable) {
    const struct {
        const char* file;
        MasterType type;
        const char* logged;
    } cases[] = {
        {R"({"typeId":1})", MasterType::HOST, "typeid = HOST"},
        {R"({"typeId":2})", MasterType::EIP, "typeid = EIP"},
        {R"({"typeId":0})", MasterType::UNKNOWN, "typeid = UNKNOWN"},
        {R"({"typeId":3})", MasterType::UNKNOWN, "typeid = UNKNOWN"},
        {R"({"typeId":-1})", MasterType::UNKNOWN, "typeid not ok"},
        {R"({"typeId":1.0})", MasterType::UNKNOWN, "typeid not ok"},
        {R"({"typeId":"1"})", MasterType::UNKNOWN, "typeid not ok"},
        {R"({"type":1})", MasterType::UNKNOWN, "typeid not ok"},
        {R"([{"typeId":1}])", MasterType::UNKNOWN, "typeid not ok"},
        {"", MasterType::UNKNOWN, "could not load json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile("master2.json", c.file);
        // The path is the same for every row, so a capture that lasted over the whole loop could
        // let an earlier row's message satisfy a later check.
        veltra::testing::LogCapture log;
        const std::string path = (dir / "master2.json").string();
        EXPECT_EQ(DeviceManager::getTypeFromConfig(path), c.type);
        EXPECT_TRUE(log.contains("DeviceManager::getTypeFromConfig(" + path + ") " + c.logged)) << log.text();
    }
}

// The number counts, not its spelling: master2 and master02 both mean 2 and give one master,
// master007 means 7, and with the on-board master that makes 3.
TEST_F(DeviceManagerTest, LeadingZerosNameTheSameMaster) {
    writeFile("master2.json", R"({"typeId":2})");
    writeFile("master02.json", R"({"typeId":2})");
    writeFile("master007.json", R"({"typeId":2})");
    auto manager = makeManager();
    EXPECT_EQ(manager->initialStart(), 3u);
    EXPECT_EQ(numbersOf(*manager), (std::vector<std::uint32_t>{1, 2, 7}));
    manager->stopMasters();
}

// Files the program never writes must not give two on-board masters or push it out of number 1.
TEST_F(DeviceManagerTest, HandMadeFilesCannotMisplaceTheOnBoardMaster) {
    // Each file breaks a different rule: a network master on the number kept for the on-board one,
    // an on-board type on another number, and the number 0.
    writeFile("master1.json", R"({"typeId":2,"ipAddress":"10.0.0.1"})");
    writeFile("master3.json", R"({"typeId":1})");
    writeFile("master0.json", R"({"typeId":2})");
    veltra::testing::LogCapture log;
    auto manager = makeManager();
    EXPECT_EQ(manager->initialStart(), 1u);
    EXPECT_EQ(numbersOf(*manager), (std::vector<std::uint32_t>{1}));
    // An empty address shows that master 1 is the on-board one and not the network master
    // described in master1.json.
    EXPECT_EQ(manager->getMasterInfos()[0].ipAddress, "");
    EXPECT_TRUE(log.contains("[warning] DeviceManager ignoring master3.json"));
    EXPECT_TRUE(log.contains("[warning] DeviceManager ignoring master1.json"));
    EXPECT_TRUE(log.contains("[warning] DeviceManager ignoring master0.json"));
    // One gatherer made in total means the ignored files were turned away before anything was
    // built for them.
    EXPECT_EQ(factory->made().size(), 1u);
    manager->stopMasters();
}

// The first number is too large even for 64 bits. The second is 2^32, which would become 0 if it
// were cut down to 32 bits, hence the look at master 0. The on-board master has to be there in
// spite of both.
TEST_F(DeviceManagerTest, NumberBeyondRangeEndsTheScanWithoutHarm) {
    writeFile("master99999999999999999999.json", R"({"typeId":2})");
    writeFile("master4294967296.json", R"({"typeId":2})");
    veltra::testing::LogCapture log;
    auto manager = makeManager();
    EXPECT_GE(manager->initialStart(), 1u);
    EXPECT_TRUE(log.contains("[warning] out_of_range"));
    EXPECT_EQ(manager->getMaster(0), nullptr);
    manager->stopMasters();
}

// Refused are an empty address, a second on-board master, an unknown type and an address already
// in use. Only the one accepted call may leave a trace, so the list ends as 1 and 2.
TEST_F(DeviceManagerTest, AddMasterRefusals) {
    auto manager = makeManager();
    manager->initialStart();
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    EXPECT_FALSE(manager->addMaster(eip, ""));
    EXPECT_FALSE(manager->addMaster(static_cast<std::int32_t>(MasterType::HOST), "10.0.0.5"));
    EXPECT_FALSE(manager->addMaster(7, "10.0.0.5"));
    EXPECT_TRUE(manager->addMaster(eip, "10.0.0.5"));
    EXPECT_FALSE(manager->addMaster(eip, "10.0.0.5"));
    EXPECT_EQ(numbersOf(*manager), (std::vector<std::uint32_t>{1, 2}));
    manager->stopMasters();
}

TEST_F(DeviceManagerTest, RemoveMasterDeletesItsFileAndFreesTheHighestNumber) {
    writeFile("master2.json", R"({"typeId":2,"ipAddress":"10.0.0.2"})");
    auto manager = makeManager();
    manager->initialStart();
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    ASSERT_TRUE(manager->addMaster(eip, "10.0.0.3"));
    // Holding the pointer keeps the gatherer alive after the manager lets go of it, so the test
    // can still ask whether it was stopped.
    auto removed = manager->getMaster(3);
    ASSERT_NE(removed, nullptr);

    veltra::testing::LogCapture log;
    EXPECT_FALSE(manager->removeMaster(1));
    EXPECT_FALSE(manager->removeMaster(9));
    EXPECT_TRUE(manager->removeMaster(3));  // no file yet: still removed
    EXPECT_FALSE(removed->isRunning());
    EXPECT_FALSE(log.contains("could not remove config")) << "master3 never had a file";
    EXPECT_TRUE(manager->removeMaster(2));
    EXPECT_TRUE(log.contains("[info] DeviceManager - successfully removed config " + (dir / "master2.json").string()));
    EXPECT_FALSE(fs::exists(dir / "master2.json"));

    ASSERT_TRUE(manager->addMaster(eip, "10.0.0.3"));
    EXPECT_EQ(numbersOf(*manager), (std::vector<std::uint32_t>{1, 2}));
    manager->stopMasters();
}

TEST_F(DeviceManagerTest, RemovingAMasterThatNeverHadAFileWarnsOfNothing) {
    auto manager = makeManager();
    manager->initialStart();
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    ASSERT_TRUE(manager->addMaster(eip, "10.0.0.2"));
    ASSERT_TRUE(manager->addMaster(eip, "10.0.0.3"));
    // The test rests on this: adding a master has not written its file, so removing master 2 finds
    // nothing to delete.
    ASSERT_FALSE(fs::exists(dir / "master2.json"));
    // A file that cannot be removed is still told of, with the reason.
    fs::create_directories(dir / "master3.json" / "in-the-way");
    veltra::testing::LogCapture log;
    EXPECT_TRUE(manager->removeMaster(2));
    // A directory with something in it cannot be deleted like a file. The master must go all the
    // same, and only a warning remains.
    EXPECT_TRUE(manager->removeMaster(3));
    EXPECT_FALSE(log.contains("could not remove config " + (dir / "master2.json").string())) << log.text();
    EXPECT_TRUE(log.contains("[warning] DeviceManager - could not remove config " + (dir / "master3.json").string() +
                             ": "))
        << log.text();
    manager->stopMasters();
}

// The leftovers are a dot, a master file's name and a random ending, with JSON that breaks off.
// Finished master files and leftovers of other files must stay.
TEST_F(DeviceManagerTest, TemporaryFilesOfKilledMasterFileWritesAreRemovedAtStart) {
    writeFile("master1.json", R"({"typeId":1,"ports":[]})");
    for (const char* name : {".master1.json.Ab12Cd", ".master12.json.x9Y8z7", ".config.json.Ab12Cd"}) {
        writeFile(name, R"({"typeId":)");
    }
    auto manager = makeManager();
    manager->initialStart();
    EXPECT_FALSE(fs::exists(dir / ".master1.json.Ab12Cd"));
    EXPECT_FALSE(fs::exists(dir / ".master12.json.x9Y8z7"));
    EXPECT_TRUE(fs::exists(dir / ".config.json.Ab12Cd")) << "the configuration's own load clears that one";
    EXPECT_TRUE(fs::exists(dir / "master1.json"));
    manager->stopMasters();
}

// The on-board master has 4 ports and the network master 8, which makes 12. Port numbers start at
// 1 on the first and at 0 on the second: index 3 is port 4, index 4 is port 0 and index 11 is port
// 7.
TEST_F(DeviceManagerTest, AllDevicesListsMastersInNumberOrder) {
    auto manager = makeManager();
    manager->initialStart();
    ASSERT_TRUE(manager->addMaster(static_cast<std::int32_t>(MasterType::EIP), "10.0.0.8"));
    const auto devices = manager->getAllDevices();
    ASSERT_EQ(devices.size(), 12u);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const bool host = i < 4;
        EXPECT_EQ(devices[i].masterNumber, host ? 1 : 2);
        EXPECT_EQ(devices[i].portNumber, host ? static_cast<int>(i) + 1 : static_cast<int>(i) - 4);
    }
    manager->stopMasters();
}

// Three starts are expected: one from initialStart, one after the gatherer has ended by itself,
// and one after stopMasters.
TEST_F(DeviceManagerTest, StartMastersRestartsStoppedAndSelfEndedGatherers) {
    auto selfEnding = std::make_shared<FunctionGathererFactory>(
        [](std::shared_ptr<dp::event_bus> bus, const std::string& configDir) {
            return std::make_shared<lvtest::TestGatherer>(1, std::move(bus), configDir, "", 4, true);
        },
        nullptr);
    DeviceManager manager(bus, dir.path().string(), selfEnding);
    ASSERT_EQ(manager.initialStart(), 1u);
    auto host = std::dynamic_pointer_cast<lvtest::TestGatherer>(manager.getMaster(1));
    // Nobody stops the gatherer here; the loop gives it at least two seconds to end on its own,
    // and the assertion below catches one that does not.
    for (int i = 0; i < 2000 && host->isRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(host->isRunning());
    manager.startMasters();
    manager.stopMasters();
    manager.startMasters();
    manager.stopMasters();
    EXPECT_EQ(host->starts.load(), 3);
    // Without an EtherNet/IP creator a new master cannot be made.
    EXPECT_FALSE(manager.addMaster(static_cast<std::int32_t>(MasterType::EIP), "10.0.0.9"));
}

TEST_F(DeviceManagerTest, WithoutGathererKindsTheManagerHoldsNothingAndCopes) {
    factory->withHost = false;
    veltra::testing::LogCapture log;
    auto manager = makeManager();
    EXPECT_EQ(manager->initialStart(), 0u);
    EXPECT_TRUE(manager->getMasterInfos().empty());
    EXPECT_TRUE(manager->getAllDevices().empty());
    EXPECT_TRUE(log.contains("[warning] DeviceManager has no gatherer for master type HOST"));
    // EtherNet/IP masters still count from 2.
    EXPECT_TRUE(manager->addMaster(static_cast<std::int32_t>(MasterType::EIP), "10.0.0.2"));
    // Number 1 stays reserved even when no on-board master could be made.
    EXPECT_EQ(numbersOf(*manager), (std::vector<std::uint32_t>{2}));
    manager->stopMasters();

    DeviceManager noFactory(bus, dir.path().string());
    EXPECT_EQ(noFactory.initialStart(), 0u);
}

// An exception from the creator must not leave initialStart. It becomes a log line that carries
// the exception's text, and the master is not counted.
TEST_F(DeviceManagerTest, AGathererThatFailsToBuildIsLeftOut) {
    auto throwing = std::make_shared<FunctionGathererFactory>(
        [](std::shared_ptr<dp::event_bus>, const std::string&) -> std::shared_ptr<DataGatherer> {
            throw std::runtime_error("no SPI device");
        },
        nullptr);
    veltra::testing::LogCapture log;
    DeviceManager manager(bus, dir.path().string(), throwing);
    EXPECT_EQ(manager.initialStart(), 0u);
    EXPECT_TRUE(log.contains("[error] DeviceManager could not create the HOST gatherer of master 1: no SPI device"));
}

// REST threads list while others add and remove masters.
TEST_F(DeviceManagerTest, ConcurrentRestCallsSeeConsistentLists) {
    auto manager = makeManager();
    manager->initialStart();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // The two lists come from separate calls, and a master may come or go between them.
            // Each is therefore checked by itself and never against the other.
            const auto infos = manager->getMasterInfos();
            const auto devices = manager->getAllDevices();
            // At most one EtherNet/IP master exists at any moment, so each list is whole or without it.
            EXPECT_TRUE(infos.size() == 1 || infos.size() == 2) << infos.size();
            EXPECT_TRUE(devices.size() == 4 || devices.size() == 12) << devices.size();
            EXPECT_EQ(infos.front().masterNumber, 1);
        }
    });
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(manager->addMaster(eip, "10.0.1." + std::to_string(i)));
        // Removing by the fixed number 2 works in every round, because only master 1 is left each
        // time and the next one added gets 2 again.
        ASSERT_TRUE(manager->removeMaster(2));
    }
    // The reader loops until it sees this flag, so it must be set before the join. The masters are
    // stopped only once nobody reads them.
    done = true;
    reader.join();
    manager->stopMasters();
}

}  // namespace
