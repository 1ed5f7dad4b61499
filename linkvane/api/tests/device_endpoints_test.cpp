#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/FakeMasters.h"
#include "linkvane/core/config/Configuration.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace apitest;

// Expected error bodies; the number inside is the API's own code and separate from the HTTP
// status, so 304 here arrives with a 404.
const std::string kDeviceAliasNotFound = error(304, "deviceAlias not found");
const std::string kNotSupported = error(103, "Operation not supported");
const std::string kQueryValue = error(306, "Query parameter value invalid");
const std::string kBadBody = error(201, "JSON parsing failed");
const std::string kAccessError = error(311, "IO-Link parameter access error");

class DeviceEndpoints : public ::testing::Test {
protected:
    DeviceEndpoints() {
        // The configuration is one object for the whole process, so it is pointed at this test's
        // directory to keep settings from leaking between tests.
        Configuration::resetInstance(dir.path());
        host = masters->add(1, {1, 2, 3, 4});
        host->info.numberOfPorts = 4;
        host->info.productName = "Gateway";
        // Port 1 is the one port of master 1 with a device; ports 2 to 4 serve as the cases
        // without one.
        host->devices[1] = presentDevice();
        host->devices[1].locationTag = "hall";
        // Each pair is the C/Q mode, then the I/Q mode. Read through the API, 12 is
        // IOLINK_AUTOSTART and 0 DEACTIVATED; on the I/Q side 0x20 is DIGITAL_OUTPUT, 0x10
        // DIGITAL_INPUT and 0 NOT_SUPPORTED.
        host->modes = {{1, {12, 0x20}}, {2, {3, 0x10}}, {3, {0, 0}}, {4, {4, 0x10}}};
        ProcessDataSnapshot snapshot;
        snapshot.hasData = true;
        snapshot.valid = true;
        snapshot.timestamp = 1729152900500000000;  // 2024-10-17 08:15:00.5 UTC
        snapshot.input = {1, 255};
        snapshot.output = {7};
        host->snapshots[1] = snapshot;
        // Port 3 gets no pins, so its process data has nothing to show. Port 1 has an I/Q pin but
        // no C/Q value, since its C/Q line carries IO-Link.
        host->pin2 = {{1, true}, {2, false}};
        host->pin4 = {{2, true}};
        host->parameters[{1, 16, 0}] = {65, 66};
        eip = masters->add(2, {0, 1}, "10.0.0.2", 1000);
        eip->pin4Writable = false;
        eip->portModesWritable = false;
        eip->devices[0] = presentDevice(26, 7, "1.0");
        // The last number is the access right: 1 is listed as "ro" and 3 as "rw".
        iodds->parameters = {{"Vendor Name", 16, 0, 1}, {"Application Tag", 24, 0, 3}};
    }

    // The server gets the fixture's own fakes, so a flag set after the server started already
    // counts for the next request.
    ApiServer::Dependencies deps() {
        ApiServer::Dependencies d;
        d.masters = masters;
        d.ioddParameters = iodds;
        d.identityFile = (dir.path() / "device.json").string();
        return d;
    }

    TempDir dir;
    std::shared_ptr<FakeMasters> masters = std::make_shared<FakeMasters>();
    std::shared_ptr<FakeIoddParameters> iodds = std::make_shared<FakeIoddParameters>();
    std::shared_ptr<FakeGatherer> host, eip;
};

TEST_F(DeviceEndpoints, MastersAndDevicesAreListedInOrder) {
    ApiTestServer server(deps());
    expectAnswers(server, {
        {"GET", "/qevo/v1/masters", "", 200,
         R"([{"masterNumber":1,"numberOfPorts":4,"productId":"","ipAddress":"","productName":"Gateway",)"
         R"("firmwareRevision":"","connected":true,"interval":{"value":500,"unit":"ms"}},)"
         R"({"masterNumber":2,"numberOfPorts":2,"productId":"","ipAddress":"10.0.0.2","productName":"",)"
         R"("firmwareRevision":"","connected":true,"interval":{"value":1000,"unit":"ms"}}])"},
    });
    auto devices = server.call("GET", "/qevo/v1/devices").body;
    // Position 1 is right behind the opening bracket, so this device comes first in the list.
    EXPECT_EQ(devices.find(R"({"masterNumber":1,"portNumber":1,"deviceAlias":"master1port1","vendorId":888,)"
                           R"("deviceId":1234,"ioLinkRevision":"1.1","ioddAvailable":true,"vendorName":"Vendor",)"
                           R"("vendorText":"","productName":"Sensor",)"),
              1u)
        << devices;
    // The closing brace is part of the searched text: a port without a device is listed with its
    // numbers and alias and nothing else.
    EXPECT_NE(devices.find(R"({"masterNumber":1,"portNumber":2,"deviceAlias":"master1port2"})"), std::string::npos);
    EXPECT_NE(devices.find(R"({"masterNumber":2,"portNumber":0,"deviceAlias":"master2port0","vendorId":26,)"
                           R"("deviceId":7,"ioLinkRevision":"1.0")"),
              std::string::npos);
}

TEST_F(DeviceEndpoints, IdentificationNeedsAnAcceptedAliasAndAPresentDevice) {
    ApiTestServer server(deps());
    auto ok = server.call("GET", "/qevo/v1/devices/master1port1/identification");
    EXPECT_EQ(ok.status, 200);
    // rfind with position 0 can match at the start alone, so this checks the beginning of the
    // body.
    EXPECT_EQ(ok.body.rfind(R"({"vendorId":888,"deviceId":1234,"ioLinkRevision":"1.1","vendorName":"Vendor")", 0), 0u);
    EXPECT_NE(ok.body.find(R"("locationTag":"hall","functionTag":"")"), std::string::npos);
    EXPECT_EQ(server.call("GET", "/qevo/v1/devices/master2port0/identification").status, 200);
    std::vector<EndpointCase> refused;
    // Port 3 exists but has no device, port 0 is not on master 1, and masters 0 and 7 do not
    // exist. The alias is case-sensitive, and 2147483648 is one more than a signed 32-bit number
    // holds. All of them get the same answer, so a caller cannot tell the reasons apart.
    for (const char* alias : {"master1port3", "master1port0", "master0port1", "Master1port1", "master99999999999port1",
                              "master7port1", "master2147483648port1"}) {
        refused.push_back({"GET", std::string("/qevo/v1/devices/") + alias + "/identification", "", 404,
                           kDeviceAliasNotFound});
    }
    expectAnswers(server, refused);
}

TEST_F(DeviceEndpoints, ProcessDataReadShowsIoLinkDataOrThePins) {
    ApiTestServer server(deps());
    // An I/Q pin set as output appears under setData (port 1) and one set as input under getData
    // (port 2). The last rows show the order of checks: an unknown format such as IODD is refused
    // before the alias is looked at, while the known but unsupported iodd is refused after it.
    expectAnswers(server, {
        {"GET", "/qevo/v1/devices/master1port1/processdata/value", "", 200,
         R"({"ts":"2024-10-17T08:15:00.500000000Z","getData":{"ioLink":{"valid":true,"value":[1,255]}},)"
         R"("setData":{"ioLink":{"valid":true,"value":[7]},"iqValue":true}})"},
        {"GET", "/qevo/v1/devices/master1port1/processdata/value?format=byteArray", "", 200, ""},
        {"GET", "/qevo/v1/devices/master1port2/processdata/value", "", 200,
         R"({"getData":{"cqValue":true,"iqValue":false},"setData":{}})"},
        {"GET", "/qevo/v1/devices/master1port3/processdata/value", "", 200, R"({"getData":{},"setData":{}})"},
        {"GET", "/qevo/v1/devices/master1port1/processdata/value?format=iodd", "", 404, kNotSupported},
        {"GET", "/qevo/v1/devices/master1port0/processdata/value?format=iodd", "", 404, kDeviceAliasNotFound},
        {"GET", "/qevo/v1/devices/master1port0/processdata/value?format=IODD", "", 400, kQueryValue},
    });
}

TEST_F(DeviceEndpoints, ProcessDataWriteRefusesBadBytesAndReportsFailedWrites) {
    ApiTestServer server(deps());
    const std::string path = "/qevo/v1/devices/master1port1/processdata/value";
    expectAnswers(server, {
        {"POST", path, R"({"ioLink":{"valid":true,"value":[1,null]}})", 400, kBadBody},
        {"POST", path, R"({"ioLink":{"valid":true,"value":[1,256]}})", 400, kBadBody},
        {"POST", path, R"({"ioLink":{"valid":true,"value":[-1]}})", 400, kBadBody},
        {"POST", path, "not json", 400, kBadBody},
        // Bodies that would write nothing are refused, not answered as done.
        {"POST", path, R"({"ioLink":{"value":[1]}})", 400, kBadBody},
        {"POST", path, R"({"ioLink":{"valid":true}})", 400, kBadBody},
        {"POST", path, "{}", 400, kBadBody},
        {"POST", path, "null", 400, kBadBody},
        {"POST", path, "", 400, kBadBody},
        {"POST", path, R"({"value":[1,0]})", 400, kBadBody},
        {"POST", path, R"({"iolink":{"valid":true,"value":[1]}})", 400, kBadBody},
        {"POST", path, R"({"ioLink":{"valid":true,"values":[1]}})", 400, kBadBody},
        {"POST", path, R"({"cqvalue":true})", 400, kBadBody},
        {"POST", path, R"({"iqValue":true,"cqValu":false})", 400, kBadBody},
        {"POST", path, R"({"ioLink":null,"cqValue":null})", 400, kBadBody},
        {"POST", path, R"({"cqValue":[1,0]})", 400, kBadBody},
        {"POST", path, R"({"ioLink":{"valid":true,"value":[]}})", 400, kAccessError},
        {"POST", path + "?format=iodd", "{}", 404, kNotSupported},
        {"POST", "/qevo/v1/devices/master0port1/processdata/value", "{}", 404, kDeviceAliasNotFound},
    });
    EXPECT_TRUE(host->written.empty());
    expectAnswers(server, {{"POST", path, R"({"ioLink":{"valid":false,"value":[1,2,255]},"iqValue":true})", 204, ""}});
    EXPECT_EQ(host->written[1], std::make_pair(std::vector<std::uint8_t>{1, 2, 255}, false));
    EXPECT_TRUE(host->pin2[1]);
    // The EtherNet/IP master cannot drive C/Q: the caller hears so.
    expectAnswers(server, {{"POST", "/qevo/v1/devices/master2port0/processdata/value",
                            R"({"iqValue":true,"cqValue":false})", 400,
                            error(502, "C/Q is not configured as DIGITAL_OUTPUT")}});
    host->failWrites = true;
    expectAnswers(server, {
        {"POST", path, R"({"iqValue":false})", 400, error(501, "I/Q is not configured as DIGITAL_OUTPUT")},
        {"POST", path, R"({"ioLink":{"valid":true,"value":[1]},"iqValue":false})", 400, kAccessError},
    });
}

TEST_F(DeviceEndpoints, ParametersAreListedReadAndWritten) {
    ApiTestServer server(deps());
    const std::string base = "/qevo/v1/devices/master1port1/parameters";
    // A path without a sub-index means sub-index 0. 70000 and sub-index 300 are valid path numbers
    // but beyond 65535 and 255, so the gatherer returns no bytes and the answer is an access
    // error. A bad format is refused before the alias x is checked, and the subindices listing is
    // unsupported whatever the alias or index.
    expectAnswers(server, {
        {"GET", base, "", 200,
         R"([{"index":16,"subIndex":0,"accessRight":"ro","parameterName":"Vendor Name"},)"
         R"({"index":24,"subIndex":0,"accessRight":"rw","parameterName":"Application Tag"}])"},
        {"GET", base + "?accessRight=rw", "", 200,
         R"([{"index":24,"subIndex":0,"accessRight":"rw","parameterName":"Application Tag"}])"},
        {"GET", base + "?accessRight=RW", "", 400, kQueryValue},
        {"GET", "/qevo/v1/devices/master1port3/parameters", "", 200, "[]"},
        {"GET", "/qevo/v1/devices/master1port0/parameters", "", 404, kDeviceAliasNotFound},
        {"GET", base + "/16/value", "", 200, R"({"value":[65,66]})"},
        {"GET", base + "/16/subindices/0/value", "", 200, R"({"value":[65,66]})"},
        {"GET", base + "/70000/value", "", 400, kAccessError},
        {"GET", base + "/-1/value", "", 400, kAccessError},
        {"GET", base + "/16/subindices/300/value", "", 400, kAccessError},
        {"GET", base + "/16/value?format=iodd", "", 404, kNotSupported},
        {"GET", "/qevo/v1/devices/x/parameters/16/value?format=text", "", 400, kQueryValue},
        {"GET", "/qevo/v1/devices/x/parameters/16/subindices", "", 404, kNotSupported},
        {"GET", "/qevo/v1/devices/x/parameters/abc/subindices", "", 404, kNotSupported},
        {"POST", base + "/24/value", R"({"value":[]})", 400, kAccessError},
        {"POST", base + "/24/value", "{}", 400, kBadBody},
        {"POST", base + "/24/value", R"({"value":[1,null]})", 400, kBadBody},
        {"POST", base + "/24/value", R"({"value":[300]})", 400, kBadBody},
        {"POST", base + "/24/value", "nope", 400, kBadBody},
        {"POST", "/qevo/v1/devices/master0port1/parameters/24/value", R"({"value":[1]})", 404, kDeviceAliasNotFound},
    });
    // Uses count because operator[] would create the entry. It also relies on no earlier row
    // reading parameter 24.
    EXPECT_EQ(host->parameters.count({1, 24, 0}), 0u);
    expectAnswers(server, {
        {"POST", base + "/24/value", R"({"value":[65,66]})", 204, ""},
        {"POST", base + "/24/subindices/2/value", R"({"value":[9]})", 204, ""},
    });
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((host->parameters[{1, 24, 0}]), (std::vector<std::uint8_t>{65, 66}));
    EXPECT_EQ((host->parameters[{1, 24, 2}]), (std::vector<std::uint8_t>{9}));
}

TEST_F(DeviceEndpoints, PathNumbersOutside32BitsAreRefusedNotWrapped) {
    // Parameter 16 has a value, so an index that wrapped around to 16 would answer 200 and give
    // itself away.
    host->parameters[{1, 16, 0}] = {1};
    ApiTestServer server(deps());
    const std::string invalidIndex = "message=Invalid PATH parameter 'index'. Expected type is 'Int32'\n";
    for (const char* index : {"4294967312", "abc", "2.0", "0x10"}) {  // 4294967312 = 2^32 + 16
        auto reply = server.call("GET", std::string("/qevo/v1/devices/master1port1/parameters/") + index + "/value");
        EXPECT_EQ(reply.status, 400) << index;
        EXPECT_NE(reply.body.find(invalidIndex), std::string::npos) << reply.body;
    }
    // Wrapped to 32 bits this would be master 1, which exists and has a port 1; the refusal names
    // the path parameter at fault.
    auto master = server.call("GET", "/qevo/v1/masters/4294967297/ports/1/configuration");  // 2^32 + 1
    EXPECT_EQ(master.status, 400);
    EXPECT_NE(master.body.find("'masterNumber'"), std::string::npos);
}

TEST_F(DeviceEndpoints, PortConfigurationTranslatesModesAndRestoresAFailedChange) {
    ApiTestServer server(deps());
    const std::string port1 = "/qevo/v1/masters/1/ports/1/configuration";
    // Ports 0 and 5 lie just outside master 1's range. A body without iqConfiguration is "not
    // supported", null is a bad request, and an empty body or a mode name in lower case ends in a
    // 500. Master 2 refuses the change in its gatherer, which also gives a 500.
    expectAnswers(server, {
        {"GET", port1, "", 200, R"({"mode":"IOLINK_AUTOSTART","iqConfiguration":"DIGITAL_OUTPUT",)"
                                R"("deviceAlias":"master1port1"})"},
        {"GET", "/qevo/v1/masters/1/ports/3/configuration", "", 200,
         R"({"mode":"DEACTIVATED","iqConfiguration":"NOT_SUPPORTED","deviceAlias":"master1port3"})"},
        {"GET", "/qevo/v1/masters/1/ports/0/configuration", "", 404, error(301, "Resource not found")},
        {"GET", "/qevo/v1/masters/1/ports/5/configuration", "", 404, error(301, "Resource not found")},
        {"GET", "/qevo/v1/masters/1/ports", "", 404, kNotSupported},
        {"POST", port1, R"({"mode":"DIGITAL_INPUT"})", 404, kNotSupported},
        {"POST", port1, "{}", 404, kNotSupported},
        {"POST", port1, "null", 400, ""},
        {"POST", port1, "", 500, ""},
        {"POST", port1, R"({"mode":"digital_input","iqConfiguration":"DIGITAL_INPUT"})", 500, ""},
        {"POST", "/qevo/v1/masters/2/ports/0/configuration",
         R"({"mode":"DIGITAL_INPUT","iqConfiguration":"DIGITAL_INPUT"})", 500, error(101, "Internal server error")},
    });
    // The fake records refused attempts too, so an empty list means that none of the bad requests
    // for master 1 reached its gatherer.
    EXPECT_TRUE(host->modeWrites.empty());
    // Some modes do not read back as written: IOLINK_MANUAL is stored as 12 and returns as
    // IOLINK_AUTOSTART, POWER_2 is stored as 0x10 and returns as DIGITAL_INPUT.
    expectAnswers(server, {
        {"POST", port1, R"({"mode":"IOLINK_MANUAL","iqConfiguration":"POWER_2","cycleTime":{"value":1}})", 204, ""},
        {"GET", port1, "", 200, R"({"mode":"IOLINK_AUTOSTART","iqConfiguration":"DIGITAL_INPUT",)"
                                R"("deviceAlias":"master1port1"})"},
        {"POST", port1, R"({"mode":"DIGITAL_OUTPUT","iqConfiguration":"NOT_SUPPORTED"})", 204, ""},
        {"GET", port1, "", 200, R"({"mode":"DIGITAL_OUTPUT","iqConfiguration":"NOT_SUPPORTED",)"
                                R"("deviceAlias":"master1port1"})"},
    });
    // Elements are port, C/Q mode and I/Q mode; the first recorded write is the IOLINK_MANUAL one.
    EXPECT_EQ(std::get<1>(host->modeWrites[0]), 12);
    EXPECT_EQ(std::get<2>(host->modeWrites[0]), 0x10);
    // A change the gatherer could not save does not stay in force.
    host->failModeSave = true;
    expectAnswers(server, {{"POST", port1, R"({"mode":"DIGITAL_INPUT","iqConfiguration":"DIGITAL_INPUT"})", 500,
                            error(101, "Internal server error")}});
    // 4 and 0 are the DIGITAL_OUTPUT and NOT_SUPPORTED of the last successful change. The fake had
    // already stored the new mode when it reported failure, so finding the old pair means it was
    // written back.
    EXPECT_EQ(host->modes[1], std::make_pair(std::uint8_t{4}, std::uint8_t{0}));
}

TEST_F(DeviceEndpoints, PortModeChangeWhoseBoundRanOutIsNoInternalErrorAndPutsNothingBack) {
    ApiTestServer server(deps());
    const std::string port1 = "/qevo/v1/masters/1/ports/1/configuration";
    const std::string body = R"({"mode":"DIGITAL_INPUT","iqConfiguration":"DIGITAL_INPUT"})";
    const auto before = host->modes[1];
    struct Case {
        DataGatherer::PortModeChange end;
        int status;
        std::string answer;
    };
    // A busy port is the caller's to retry and answers 400, a master that did not reply answers
    // 500; each has its own error code.
    for (const auto& c : std::vector<Case>{
             {DataGatherer::PortModeChange::Busy, 400, error(104, "Action locked by another client")},
             {DataGatherer::PortModeChange::NotAnswered, 500, error(102, "Internal communication error")},
         }) {
        host->modeChangeEnd = c.end;
        // Cleared for each case, so the count below covers one request.
        host->modeWrites.clear();
        expectAnswers(server, {{"POST", port1, body, c.status, c.answer}});
        // The change never happened, so there is nothing to undo (and undoing could
        // overwrite a change that came in meanwhile).
        EXPECT_EQ(host->modeWrites.size(), 1u) << c.status;
    }
    EXPECT_EQ(host->modes[1], before);
}

TEST_F(DeviceEndpoints, DataStorageAnswersAFixedTextForPlausiblePorts) {
    ApiTestServer server(deps());
    // Just the numbers are checked, not whether the master exists: master 9 is unknown and still
    // gets the text. Master 0 is refused, port 16 is the last accepted one, and 17 and -1 are not.
    expectAnswers(server, {
        {"GET", "/qevo/v1/masters/0/ports/1/datastorage", "", 404, error(302, "masterNumber not found")},
        {"GET", "/qevo/v1/masters/9/ports/16/datastorage", "", 200, R"({"header": {}, "content": ""})"},
        {"GET", "/qevo/v1/masters/9/ports/17/datastorage", "", 404, error(303, "portNumber not found")},
        {"GET", "/qevo/v1/masters/9/ports/-1/datastorage", "", 404, error(303, "portNumber not found")},
    });
}

TEST_F(DeviceEndpoints, DataRateOfTheOnBoardMasterIsTheConfigurationsAndIsSaved) {
    // Differs from the 500 ms in the fake gatherer's info, so an answer of 250 shows that the
    // configuration was asked.
    Configuration::getInstance().setMqttInterval(250);
    ApiTestServer server(deps());
    const std::string masterNotFound = error(302, "masterNumber not found");
    const std::string rate = "/qevo/v1/mqtt/datarate";
    // Without masterNumber the request means master 1. The limits 20 and 60000 are themselves
    // allowed; 19 and 60001 are not. A malformed number is reported before an incomplete body. For
    // a write to the unknown master 9 the answer is "not supported", whereas a read of unknown
    // master 7 is "not found".
    expectAnswers(server, {
        {"GET", rate, "", 200, R"({"interval":{"value":250,"unit":"ms"},"restricted":false})"},
        {"GET", rate + "?masterNumber=2", "", 200, R"({"interval":{"value":1000,"unit":"ms"},"restricted":false})"},
        {"GET", rate + "?masterNumber=abc", "", 404, masterNotFound},
        {"GET", rate + "?masterNumber=", "", 404, masterNotFound},
        {"GET", rate + "?masterNumber=1abc", "", 404, masterNotFound},
        {"GET", rate + "?masterNumber=2abc", "", 404, masterNotFound},
        {"GET", rate + "?masterNumber=7", "", 404, masterNotFound},
        {"GET", rate + "?masterNumber=-1", "", 404, masterNotFound},
        {"GET", "/qevo/v1/mqtt/topics", "", 404, kNotSupported},
        {"POST", rate, R"({"interval":{"value":19,"unit":"ms"}})", 404, kNotSupported},
        {"POST", rate, R"({"interval":{"value":60001,"unit":"ms"}})", 404, kNotSupported},
        {"POST", rate, R"({"interval":{"value":100}})", 400, error(701, "Data set incomplete")},
        {"POST", rate, R"({"interval":{"value":100,"unit":null}})", 400, error(701, "Data set incomplete")},
        {"POST", rate, R"({"restricted":true})", 400, error(701, "Data set incomplete")},
        {"POST", rate + "?masterNumber=x", R"({"restricted":true})", 404, masterNotFound},
        {"POST", rate, R"({"interval":{"value":100,"unit":"s"}})", 500, ""},
        {"POST", rate + "?masterNumber=9", R"({"interval":{"value":10,"unit":"ms"}})", 404, kNotSupported},
        {"POST", rate + "?masterNumber=9", R"({"interval":{"value":1000,"unit":"ms"}})", 404, kNotSupported},
        {"POST", rate, R"({"interval":{"value":20,"unit":"ms"}})", 204, ""},
        {"POST", rate, R"({"interval":{"value":60000,"unit":"ms"}})", 204, ""},
        {"POST", rate + "?masterNumber=1", R"({"interval":{"value":100,"unit":"ms"},"restricted":true})", 204, ""},
    });
    // The last row wrote 100 for master 1 by number, which lands in the same setting as the rows
    // without a number.
    EXPECT_EQ(Configuration::getInstance().getMqttInterval(), 100);
    // Reads the file back to show that the rate was saved and not just changed in memory.
    std::ifstream file(dir.path() / "config.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("\"mqttInterval\": 100"), std::string::npos) << text;
}

TEST_F(DeviceEndpoints, DataRateOfEtherNetIpMastersKeepsTheFastMasterRule) {
    // Master 3 at 200 ms is the fast one. Its presence turns master 2's "restricted" to true,
    // which is false in the previous test at the same 1000 ms. Master 2 may then no longer go to
    // 400 ms, but 500 ms is still accepted.
    masters->add(3, {0}, "10.0.0.3", 200);
    ApiTestServer server(deps());
    const std::string rate = "/qevo/v1/mqtt/datarate?masterNumber=";
    expectAnswers(server, {
        {"GET", rate + "2", "", 200, R"({"interval":{"value":1000,"unit":"ms"},"restricted":true})"},
        {"POST", rate + "2", R"({"interval":{"value":400,"unit":"ms"}})", 404, kNotSupported},
        {"POST", rate + "2", R"({"interval":{"value":500,"unit":"ms"}})", 204, ""},
    });
    // The accepted value reached the gatherer, and the refused 400 did not stay.
    EXPECT_EQ(eip->info.interval, 500);
}

TEST_F(DeviceEndpoints, ADataRateThatCannotBeSavedDoesNotStayInForce) {
    // A configuration "directory" that is a file cannot take config.json.
    std::ofstream(dir.path() / "blocked") << "x";
    Configuration::resetInstance(dir.path() / "blocked");
    // Set after the reset, so that it applies to the configuration that cannot be saved; it is the
    // value the failed change has to return to.
    Configuration::getInstance().setMqttInterval(250);
    ApiTestServer server(deps());
    expectAnswers(server, {{"POST", "/qevo/v1/mqtt/datarate", R"({"interval":{"value":100,"unit":"ms"}})", 500,
                            error(101, "Internal server error")}});
    // The request asked for 100 and saving failed, so the running value must be the old 250 again,
    // in step with the 500 the caller got.
    EXPECT_EQ(Configuration::getInstance().getMqttInterval(), 250);
}

}  // namespace
