// The probe against the ISAPI simulator serving device folders written by the test: the channel and the
// system path, the input/output entry, and the failure of each request.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hik_handles.hpp"
#include "hik_probe.hpp"
#include "hik_test_support.hpp"
#include "zarn/ao2.h"
#include "zarn/logger.h"

namespace {

using namespace hik_test;

const std::string kDeviceInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceInfo version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema">
<deviceName>Gate</deviceName><model>DS-TEST-1</model><serialNumber>SN0001</serialNumber>
<firmwareVersion>V9.9.9</firmwareVersion></DeviceInfo>
)";

std::string capabilities(bool channel_caps, const std::string& event_cap, const std::string& smart_cap = "") {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceCap version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema"><SysCap/>)") +
           "<EventCap>" + event_cap + "</EventCap><SmartCap>" + smart_cap + "</SmartCap>" +
           (channel_caps ? "<isSupportChannelEventCap>true</isSupportChannelEventCap>" : "") +
           "</DeviceCap>\n";
}

std::string channel_caps(const std::string& opt) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<ChannelEventCapList version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema"><ChannelEventCap>
<eventType opt=")" +
           opt + R"("/><channelID>1</channelID></ChannelEventCap></ChannelEventCapList>)";
}

std::string io_caps(int inputs) {
    return R"(<IOCap version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema"><IOInputPortNums>)" +
           std::to_string(inputs) + "</IOInputPortNums><IOOutputPortNums>1</IOOutputPortNums></IOCap>";
}

const std::string kVmd = R"({"type":"VMD","description":"Motion detection"})";
const std::string kLine = R"({"type":"linedetection","description":"Line-crossing detection"})";
const std::string kIo = R"({"type":"IO","description":"Sensor alarm"})";
const std::string kTamper = R"({"type":"Shelteralarm","description":"Video tampering alarm"})";

struct ProbeResult {
    std::optional<std::string> error;
    std::string type, model, firmware, serial, events;
};

class ProbeTest : public ::testing::Test {
  protected:
    // Serves `files` from a device folder and probes it.
    ProbeResult probe(const std::map<std::string, std::string>& files, std::vector<std::string> sim_args = {},
                      bool credentials = false) {
        for (const auto& [name, content] : files) zarn::test::write_file(dir_ / name, content);
        sim_args.insert(sim_args.end(), {"--device-dir", dir_.path()});
        if (credentials) sim_args.insert(sim_args.end(), {"--user", "admin", "--password", "pw"});
        sim_ = std::make_unique<Simulator>(sim_args);
        Attrs args{{"host", "127.0.0.1"},
                   {"port", std::to_string(sim_->port())},
                   {"user", credentials ? "admin" : ""},
                   {"password", credentials ? "wrong" : ""}};
        Attrs plain{{"host", "127.0.0.1"}, {"port", std::to_string(sim_->port())}};
        char* error = nullptr;
        hik::Ao2Ref<zarn_discovery_item> item(
            hik::hikvision_sensor_probe((credentials ? args : plain).get(), &error));
        ProbeResult r;
        EXPECT_TRUE(item);
        if (error) {
            r.error = error;
            __zarn_free(error, ZARN_POS);
            return r;
        }
        r.type = item->type;
        r.model = item->name;
        r.firmware = item->firmware;
        r.serial = item->serial;
        zarn_variable* vars = zarn_category_first(item->vars);
        EXPECT_NE(vars, nullptr);
        if (vars) {
            EXPECT_STREQ(vars->name, "SENSOREVENTS");
            EXPECT_EQ(vars->next, nullptr);
            r.events = vars->value;
        }
        return r;
    }

    zarn::test::TempDir dir_;
    std::unique_ptr<Simulator> sim_;
};

TEST_F(ProbeTest, SupportedEventsFromEitherPath) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string events;
        std::vector<std::string> notices;
        bool asks_for_io;
    };
    const std::vector<Case> cases = {
        {"channel list naming IO, an alias and an unknown name",
         {{"System.capabilities.xml", capabilities(true, "")},
          {"Event.channels.capabilities.xml",
           channel_caps("VMD, linedetection,IO,motionDetection,nosuchevent")},
          {"System.IO.capabilities.xml", io_caps(2)}},
         "[" + kVmd + "," + kLine + "," + kIo + "]",
         {"nosuchevent"},
         false},
        {"channel list without IO, two alarm inputs",
         {{"System.capabilities.xml", capabilities(true, "")},
          {"Event.channels.capabilities.xml", channel_caps("VMD,linedetection")},
          {"System.IO.capabilities.xml", io_caps(2)}},
         "[" + kVmd + "," + kLine + "," + kIo + "]",
         {},
         true},
        {"system flags, true and false",
         {{"System.capabilities.xml",
           capabilities(false,
                        "<isSupportMotionDetection>true</isSupportMotionDetection>"
                        "<isSupportTamperDetection>false</isSupportTamperDetection>"
                        "<isSupportSomethingNew>true</isSupportSomethingNew>")}},
         "[" + kVmd + "]",
         {"isSupportSomethingNew"},
         true},
        {"a flag in both nodes counts twice, then the inputs",
         {{"System.capabilities.xml",
           capabilities(false, "<isSupportTamperDetection>true</isSupportTamperDetection>",
                        "<isSupportLineDetection>yes</isSupportLineDetection>"
                        "<isSupportTamperDetection>1</isSupportTamperDetection>")},
          {"System.IO.capabilities.xml", io_caps(1)}},
         "[" + kTamper + "," + kLine + "," + kTamper + "," + kIo + "]",
         {},
         true},
        {"nothing supported, no inputs",
         {{"System.capabilities.xml",
           capabilities(false, "<isSupportMotionDetection>false</isSupportMotionDetection>")},
          {"System.IO.capabilities.xml", io_caps(0)}},
         "[]",
         {},
         true},
        {"channel list without the opt attribute",
         {{"System.capabilities.xml", capabilities(true, "")},
          {"Event.channels.capabilities.xml",
           R"(<ChannelEventCapList><ChannelEventCap><eventType/></ChannelEventCap></ChannelEventCapList>)"}},
         "[]",
         {},
         true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        std::map<std::string, std::string> files = c.files;
        files["System.deviceInfo.xml"] = kDeviceInfo;
        LogCapture log;
        ProbeResult r = probe(files);
        ASSERT_FALSE(r.error) << c.name << ": " << *r.error;
        EXPECT_EQ(r.type, "Hikvision") << c.name;
        EXPECT_EQ(r.model, "DS-TEST-1") << c.name;
        EXPECT_EQ(r.firmware, "V9.9.9") << c.name;
        EXPECT_EQ(r.serial, "SN0001") << c.name;
        EXPECT_EQ(r.events, c.events) << c.name;
        EXPECT_EQ(log.count("not found in the our map"), c.notices.size()) << c.name;
        for (const auto& n : c.notices)
            EXPECT_TRUE(log.contains("Event type '" + n + "' not found in the our map")) << c.name;
        EXPECT_EQ(sim_->log().find("/ISAPI/System/IO/capabilities") != std::string::npos, c.asks_for_io)
            << c.name;
    }
}

TEST_F(ProbeTest, EachRequestsFailure) {
    const std::string caps = capabilities(false, "<isSupportMotionDetection>true</isSupportMotionDetection>");
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::vector<std::string> sim_args;
        bool wrong_credentials;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused credentials",
         {{"System.deviceInfo.xml", kDeviceInfo}},
         {},
         true,
         "Could not get device information. Response code: 401"},
        {"no device information", {}, {}, false, "Could not get device information. Response code: 404"},
        {"content type with a charset",
         {{"System.deviceInfo.xml", kDeviceInfo}},
         {"--xml-charset"},
         false,
         "Unsupported content type of response: 'application/xml; charset="},
        {"device information not XML",
         {{"System.deviceInfo.xml", "<DeviceInfo><model>x</DeviceInfo>"}},
         {},
         false,
         "Could not parse device information response"},
        {"no capabilities",
         {{"System.deviceInfo.xml", kDeviceInfo}},
         {},
         false,
         "Could not get system capabilities. Response code: 404. Consider to upgrade device firmware."},
        {"capabilities not XML",
         {{"System.deviceInfo.xml", kDeviceInfo}, {"System.capabilities.xml", "<a><b></a>"}},
         {},
         false,
         "Could not parse system capabilities response"},
        {"no channel capabilities",
         {{"System.deviceInfo.xml", kDeviceInfo}, {"System.capabilities.xml", capabilities(true, "")}},
         {},
         false,
         "Could not get supported event capabilities. Response code: 404. Consider to upgrade device "
         "firmware."},
        {"channel capabilities not XML",
         {{"System.deviceInfo.xml", kDeviceInfo},
          {"System.capabilities.xml", capabilities(true, "")},
          {"Event.channels.capabilities.xml", "<<<"}},
         {},
         false,
         "Could not parse event capabilities response"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        ProbeResult r = probe(c.files, c.sim_args, c.wrong_credentials);
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.error->rfind(c.error, 0), 0u) << c.name << ": " << *r.error;
    }
}

TEST_F(ProbeTest, UnusableInputOutputCapabilitiesAreLeftOut) {
    LogCapture log;
    ProbeResult r = probe({{"System.deviceInfo.xml", kDeviceInfo},
                           {"System.capabilities.xml",
                            capabilities(false, "<isSupportMotionDetection>true</isSupportMotionDetection>")},
                           {"System.IO.capabilities.xml", "<IOCap><IOInputPortNums>2</IOCap>"}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.events, "[" + kVmd + "]");
    EXPECT_TRUE(log.contains("Could not parse IO capabilities response"));
}

TEST_F(ProbeTest, MissingIdentityFieldsStayEmpty) {
    ProbeResult r = probe({{"System.deviceInfo.xml", "<DeviceInfo><model></model></DeviceInfo>"},
                           {"System.capabilities.xml", capabilities(false, "")}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.type, "Hikvision");
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.firmware, "");
    EXPECT_EQ(r.events, "[]");
}

TEST_F(ProbeTest, DebugLinesNameEachRequest) {
    option_debug = 8;
    LogCapture log;
    ProbeResult r = probe({{"System.deviceInfo.xml", kDeviceInfo},
                           {"System.capabilities.xml", capabilities(true, "")},
                           {"Event.channels.capabilities.xml", channel_caps("VMD")}});
    option_debug = 0;
    ASSERT_FALSE(r.error) << *r.error;
    const std::string base = "http://127.0.0.1:" + std::to_string(sim_->port());
    for (const std::string& line :
         {"Getting sysinfo: '" + base + "/ISAPI/System/deviceInfo'",
          "Response from '" + base + "/ISAPI/System/deviceInfo': 200: '<?xml",
          "Getting event caps: '" + base + "/ISAPI/System/capabilities'",
          "Getting channel event caps: '" + base + "/ISAPI/Event/channels/capabilities'",
          std::string("Supported events: VMD"),
          "Getting IO caps: '" + base + "/ISAPI/System/IO/capabilities'",
          "Response from '" + base + "/ISAPI/System/IO/capabilities': 404: '"})
        EXPECT_EQ(log.count(line), 1u) << line;
}

TEST(ProbeArgumentsTest, NoHostIsAnError) {
    Attrs args{{"port", "80"}};
    char* error = nullptr;
    hik::Ao2Ref<zarn_discovery_item> item(hik::hikvision_sensor_probe(args.get(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "No 'host' argument");
    __zarn_free(error, ZARN_POS);
}

}  // namespace

// Credentials of any length reach the device whole (they once went through a fixed 256-byte buffer).
TEST(ProbeArgumentsTest, LongCredentialsAreNotCut) {
    const std::string password(400, 'p');
    zarn::test::TempDir dir;
    zarn::test::write_file(dir / "System.deviceInfo.xml",
                           "<DeviceInfo><model>M</model><firmwareVersion>F</firmwareVersion>"
                           "<serialNumber>S</serialNumber></DeviceInfo>");
    Simulator sim({"--device-dir", dir.path(), "--user", "admin", "--password", password});
    Attrs args{{"host", "127.0.0.1"},
               {"port", std::to_string(sim.port())},
               {"user", "admin"},
               {"password", password}};
    char* error = nullptr;
    hik::Ao2Ref<zarn_discovery_item> item(hik::hikvision_sensor_probe(args.get(), &error));
    std::string text = error ? error : "";
    __zarn_free(error, ZARN_POS);
    EXPECT_EQ(text.find("401"), std::string::npos) << text;
    ASSERT_TRUE(item);
    EXPECT_STREQ(item->name, "M");
}
