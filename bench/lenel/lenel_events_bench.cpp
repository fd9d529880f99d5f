// Event throughput of the OnGuard gateway. SignalR message lists, each carrying several hardware events, go
// through sr_parse_msg with a gateway state whose audit push is the real audit log. Two figures, measured in
// the same run on the same texts and entries:
//  - events translated and pushed per second (timed until the last push returns) against jansson parsing the
//    same texts alone (json_loads + json_decref), counted in events;
//  - entries stored per second (timed until zarn_auditlog_flush() returns) against the audit log storing the
//    same entries (made beforehand by the same translation), pushed directly into a fresh database.
//
// Usage: bench_lenel_events [--events N] [--per-text K] [--dir DIR]
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lenel_devices.hpp"
#include "lenel_events.hpp"
#include "lenel_signalr.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/utils.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    size_t events = 100000;
    size_t per_text = 10;
    std::string dir = "/tmp";  // where the audit databases go
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--events") {
            o.events = std::strtoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && arg == "--per-text") {
            o.per_text = std::strtoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && arg == "--dir") {
            o.dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_lenel_events [--events N] [--per-text K] [--dir DIR]\n");
            return false;
        }
    }
    return o.events > 1 && o.per_text > 0;
}

// A hardware event as the event bridge delivers it; serial numbers, times and cardholders vary so that every
// event names its own entry.
std::string live_event(size_t n) {
    const long long timestamp_ms = 1'700'000'000'000LL + static_cast<long long>(n) * 1000;
    return R"({"alarm_ack_blue_channel":0,"alarm_ack_green_channel":128,"alarm_ack_red_channel":0,)"
           R"("alarm_blue_channel":0,"alarm_green_channel":0,"alarm_red_channel":255,"alarm_priority":3,)"
           R"("controller_name":"Panel 7 - Lobby","controller_id":7,"device_id":)" +
           std::to_string(n % 2 ? 12 : 3) +
           R"(,"subdevice_id":0,"event_type":4,"event_subtype":13,"event_source_name":"Front door reader",)"
           R"("serial_number":)" +
           std::to_string(100000 + n) + R"(,"asset_id":0,"badge_id":)" + std::to_string(5000 + n % 977) +
           R"(,"cardholder_key":)" + std::to_string(n % 977) +
           R"(,"cardholder_first_name":"Lisa","cardholder_last_name":"Marsh",)"
           R"("alarm_name":"Door Forced Open","alarm_must_acknowledge":true,"ack_status":0,"timestamp":)" +
           std::to_string(timestamp_ms) + "}";
}

std::vector<std::string> make_texts(const Options& o) {
    std::vector<std::string> texts;
    for (size_t n = 0; n < o.events; n += o.per_text) {
        std::string text = R"({"C":"d-5C1A,0|B,0|C,)" + std::to_string(n) +
                           R"(","M":[{"H":"Outbound","M":"OnBusinessEventReceived","A":[)";
        for (size_t k = n; k < n + o.per_text && k < o.events; ++k)
            text += (k == n ? "" : ",") + live_event(k);
        texts.push_back(text + "]}]}");
    }
    return texts;
}

std::vector<zarn_auditentry*> g_entries;  // every entry the gateway made, one reference each
size_t g_pushed = 0;
// The entries for the direct reference, kept in an untimed run (keeping them all costs memory of its own).
int keep(zarn_auditentry* entry) {
    ao2_ref(entry, +1);
    g_entries.push_back(entry);
    return 0;
}
int count_and_push(zarn_auditentry* entry) {
    ++g_pushed;
    return zarn_auditlog_push(entry);
}

int discard(zarn_auditentry*) {
    return 0;
}

struct GatewayRun {
    double push_s = -1;   // until the last push returned
    double store_s = -1;  // until every entry was stored
};

GatewayRun run_gateway(const std::vector<std::string>& texts, lenel::AuditPushFn push) {
    GatewayRun run;
    lenel_gateway_state state;
    state.settings.objid = "00000b01";
    state.audit_push = push;
    if (lenel::fill_events(state, R"({"004/013":{"type":"ALERT"}})") != 0 ||
        lenel::fill_devices(state, R"({"007/012/000":["cam-a","cam-b"],"007/003/000":["cam-c"]})") != 0)
        return run;
    const auto start = Clock::now();
    for (const auto& text : texts) {
        int32_t save = 0;
        if (lenel::sr_parse_msg(state, text.c_str(), save) != 0) return run;
    }
    run.push_s = std::chrono::duration<double>(Clock::now() - start).count();
    zarn_auditlog_flush();
    run.store_s = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

double run_jansson(const std::vector<std::string>& texts) {
    const auto start = Clock::now();
    for (const auto& text : texts) {
        json_t* value = json_loads(text.c_str(), 0, nullptr);
        if (!value) return -1;
        json_decref(value);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_direct() {
    const auto start = Clock::now();
    for (zarn_auditentry* entry : g_entries)
        if (zarn_auditlog_push(entry) != 0) return -1;
    zarn_auditlog_flush();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) return 2;
    const std::vector<std::string> texts = make_texts(o);
    std::string dir_template = o.dir + "/bench-lenel-XXXXXX";
    if (!mkdtemp(dir_template.data())) return 1;
    const std::string dir = dir_template;
    zarn_set_realm(nullptr, "bench");

    if (zarn_auditlog_open((dir + "/gateway.db").c_str()) != 0) return 1;
    // Translation alone first (entries made and dropped): how much of the time is the gateway's own.
    const GatewayRun alone = run_gateway(texts, discard);
    const GatewayRun gateway = run_gateway(texts, count_and_push);
    const size_t pushed = g_pushed;
    run_gateway(texts, keep);
    if (zarn_auditlog_open((dir + "/direct.db").c_str()) != 0) return 1;
    const double direct_s = run_direct();
    zarn_auditlog_close();
    const double jansson_s = run_jansson(texts);
    for (zarn_auditentry* entry : g_entries) ao2_ref(entry, -1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // The first event after a start only sets the time: every other one is translated.
    if (gateway.store_s < 0 || direct_s < 0 || jansson_s < 0 || pushed != o.events - 1 ||
        g_entries.size() != pushed) {
        std::fprintf(stderr, "benchmark failed (%zu of %zu events pushed)\n", pushed, o.events - 1);
        return 1;
    }

    const double events = static_cast<double>(o.events);
    const double push_rate = static_cast<double>(pushed) / gateway.push_s;
    const double jansson_rate = events / jansson_s;
    const double store_rate = static_cast<double>(pushed) / gateway.store_s;
    const double direct_rate = static_cast<double>(pushed) / direct_s;
    std::printf("gateway events: %zu events in %zu SignalR texts, %zu audit entries\n", o.events,
                texts.size(), pushed);
    std::printf("parser + translation + push:   %.3f s, %.0f events/s\n", gateway.push_s, push_rate);
    std::printf("parser + translation, no push:  %.3f s, %.0f events/s\n", alone.push_s,
                static_cast<double>(pushed) / alone.push_s);
    std::printf("jansson parse only, same texts: %.3f s, %.0f events/s\n", jansson_s, jansson_rate);
    std::printf("ratio: %.2f (target >= 0.50)\n", push_rate / jansson_rate);
    std::printf("gateway, until stored:          %.3f s, %.0f entries/s\n", gateway.store_s, store_rate);
    std::printf("audit log, same entries direct: %.3f s, %.0f entries/s\n", direct_s, direct_rate);
    std::printf("ratio: %.2f (target >= 0.80)\n", store_rate / direct_rate);
    return 0;
}
