// "gateway probe lenel" through `zarn cli` (and the device kind's probe through `zarn probe`) against the
// OnGuard simulator with a catalogue of its own: full pages of exactly 100 items, listings over several
// pages, and names that need escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_harness.hpp"
#include "subprocess.hpp"
#include "zarn/cxx/json_text.hpp"

namespace {

constexpr char kToken[] = "oidc-token-for-tests";

std::string build_path(const std::string& relative) {
    return std::string(ZARN_BUILD_DIR) + "/" + relative;
}

std::string quoted(const std::string& text) {
    return "\"" + zarn::cxx::json_escape(text) + "\"";
}

std::string padded(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

// The catalogue the simulator serves and the texts the probe must print for it.
struct Catalogue {
    std::string json;
    std::string devices, events, acks;
};

Catalogue make_catalogue() {
    std::string panels, readers, inputs, subtypes, history;
    std::string devices, events, acks;
    auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ",") + item; };
    add(panels, R"({"ID":7,"Name":"Lobby \"East\""})");
    add(devices, R"({"id":"007/000/000","name":"Lobby \"East\""})");
    // Exactly one full page: the reader asks for a second one, which is empty.
    for (int r = 1; r <= 100; ++r) {
        const std::string name = "Reader " + std::to_string(r);
        add(readers, R"({"PanelID":7,"ReaderID":)" + std::to_string(r) + ",\"Name\":" + quoted(name) + "}");
        add(devices, "{\"id\":\"007/" + padded(r) + "/000\",\"name\":" + quoted(name) + "}");
    }
    add(inputs, R"({"PanelID":7,"AlarmPanelID":2,"InputID":3,"Name":"Input\\3"})");
    add(devices, R"({"id":"007/002/003","name":"Input\\3"})");
    for (int s = 1; s <= 150; ++s) {
        const std::string name = "Subtype " + std::to_string(s);
        add(subtypes,
            R"({"TypeID":4,"SubtypeID":)" + std::to_string(s) + ",\"Description\":" + quoted(name) + "}");
        add(events, "{\"id\":\"004/" + padded(s) + "\",\"name\":" + quoted(name) + "}");
    }
    // Acknowledgements over three pages (100, 100, 50); the first two are older than the probe's start.
    for (int a = 0; a < 252; ++a) {
        const std::string note = a % 2 ? "note \"" + std::to_string(a) + "\"" : "";
        const std::string when = a < 2 ? "2023-12-31T23:00:00Z" : "2024-01-02T10:00:00Z";
        add(history, "{\"SerialNumber\":" + std::to_string(1000 + a) +
                         ",\"AckStatus\":" + (a % 2 ? "2" : "1") + ",\"AckNote\":" + quoted(note) +
                         ",\"AckTimeUTC\":\"" + when + "\"}");
        if (a >= 2)
            add(acks, "{\"serial_number\":\"" + std::to_string(1000 + a) + "\",\"status\":\"" +
                          (a % 2 ? "2" : "1") + "\",\"note\":" + quoted(note) + "}");
    }
    Catalogue c;
    c.json = "{\"panels\":[" + panels + "],\"readers\":[" + readers + "],\"alarm_inputs\":[" + inputs +
             "],\"alarm_outputs\":[],\"event_subtypes\":[" + subtypes + "],\"ack_history\":[" + history +
             "]}";
    c.devices = "[" + devices + "]";
    c.events = "[" + events + "]";
    c.acks = "[" + acks + "]";
    return c;
}

class ProbeCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        catalogue_ = new Catalogue(make_catalogue());
        dir_ = new sim_test::TempDir();
        const std::string file = dir_->write("catalogue.json", catalogue_->json);
        sim_ = new sim_test::SimProcess("onguard_sim", {"--catalogue", file, "--oidc-token", kToken});
        conf_ = dir_->write("zarn.conf",
                            "[general]\nmodules_dir = " + build_path("modules") + "\ndata_dir = data\n");
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete dir_;
        delete catalogue_;
    }
    static std::string base() { return "http://127.0.0.1:" + std::to_string(sim_->port()); }
    static zarn::test::RunResult zarn(std::vector<std::string> args) {
        args.insert(args.begin(), {build_path("bin/zarn")});
        return zarn::test::run(args, dir_->path(), {{"ALLUSERSPROFILE", dir_->path() + "/programdata"}});
    }

    static Catalogue* catalogue_;
    static sim_test::TempDir* dir_;
    static sim_test::SimProcess* sim_;
    static std::string conf_;
};
Catalogue* ProbeCommand::catalogue_ = nullptr;
sim_test::TempDir* ProbeCommand::dir_ = nullptr;
sim_test::SimProcess* ProbeCommand::sim_ = nullptr;
std::string ProbeCommand::conf_;

TEST_F(ProbeCommand, PrintsWhatTheServerOffersOrWhyNot) {
    const Catalogue& c = *catalogue_;
    const std::string url = base();
    const std::string probing = "Probing '" + url + "'. Please wait...\n";
    auto attrs = [](std::vector<std::pair<std::string, std::string>> values) {
        std::string out = "Attrs:\n";
        for (const auto& [name, value] : values) out += "   " + name + ": '" + value + "'\n";
        return out;
    };
    const struct {
        const char* name;
        std::vector<std::string> words;  // after "gateway probe lenel"
        int code;
        std::string out;
    } cases[] = {
        {"directories",
         {url},
         0,
         probing + attrs({{"VERSION", "2.0"}, {"DIRECTORIES", R"([{"id":"id-1","name":"Internal"}])"}})},
        {"OIDC log-in",
         {url, "2.0", kToken, "id-1"},
         0,
         probing + attrs({{"DEVICES", c.devices}, {"EVENT_CATEGORIES", c.events}})},
        {"user log-in",
         {url, "1.0", "opuser", "plumstone482", "id-1"},
         0,
         probing + attrs({{"DEVICES", c.devices}, {"EVENT_CATEGORIES", c.events}})},
        {"with acknowledgement history",
         {url, "1.0", "opuser", "plumstone482", "id-1", "2024-01-01T00:00:00Z"},
         0,
         probing + attrs({{"DEVICES", c.devices}, {"EVENT_CATEGORIES", c.events}, {"ACK_EVENTS", c.acks}})},
        {"six words",
         {url, "1.0", "opuser"},
         2,
         probing + "ERROR: 'Failed in connection. Hostname, port number, scheme or command are empty.'\n"},
        {"ten words",
         {url, "1.0", "opuser", "plumstone482", "id-1", "2024-01-01", "x"},
         2,
         probing + "ERROR: 'Failed in connection. Hostname, port number, scheme or command are empty.'\n"},
        {"wrong password",
         {url, "1.0", "opuser", "wrong", "id-1"},
         2,
         probing + "ERROR: 'Could not autorizate.'\n"},
        {"wrong OIDC token",
         {url, "2.0", "not-the-token", "id-1"},
         2,
         probing + "ERROR: 'Could not autorizate.'\n"},
        {"ftp URL",
         {"ftp://127.0.0.1:21"},
         2,
         "Probing 'ftp://127.0.0.1:21'. Please wait...\nWrong scheme: ftp://127.0.0.1:21\n"},
        {"nothing listens",
         {"http://127.0.0.1:1"},
         2,
         "Probing 'http://127.0.0.1:1'. Please wait...\nERROR: 'Couldn't connect to server'\n"},
    };
    for (const auto& k : cases) {
        std::vector<std::string> args{"cli", "-c", conf_, "gateway", "probe", "lenel"};
        args.insert(args.end(), k.words.begin(), k.words.end());
        auto result = zarn(args);
        EXPECT_EQ(result.code, k.code) << k.name << "\n" << result.err;
        EXPECT_EQ(result.out, k.out) << k.name;
    }
}

TEST_F(ProbeCommand, UsageWithoutAUrl) {
    auto result = zarn({"cli", "-c", conf_, "gateway", "probe", "lenel"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(
        result.out,
        "Usage: gateway probe lenel <url> <version> (<user> <pass> / <oidc_token>) <dir_id> \n"
        "       Probe Lenel gateway\n"
        "       Example: gateway probe lenel http://192.0.2.10:8080 # Get version and directory\n"
        "       Example: gateway probe lenel http://192.0.2.10:8080 2.0 5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5 "
        "id-1 # Authentication with token\n"
        "       Example: gateway probe lenel http://192.0.2.10:8080 1.0 opuser plumstone482 id-1 # "
        "Authentication with credentials\n"
        "       Example: gateway probe lenel http://192.0.2.10:8080 1.0 opuser plumstone482 id-1 "
        "2023-05-04T09:00:00-04:00\n");
}

TEST_F(ProbeCommand, TheDeviceKindAnswersTheRunnersProbe) {
    auto result = zarn({"probe", "-c", conf_, "Lenel", base(), "cmd=get_directories"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_NE(
        result.out.find(
            R"("attributes":{"VERSION":"2.0","DIRECTORIES":"[{\"id\":\"id-1\",\"name\":\"Internal\"}]"})"),
        std::string::npos)
        << result.out;
    auto unknown = zarn({"probe", "-c", conf_, "Lenel", base(), "cmd=get_directories "});
    EXPECT_NE((unknown.out + unknown.err).find("Unknown command"), std::string::npos)
        << unknown.out << unknown.err;
}

}  // namespace
