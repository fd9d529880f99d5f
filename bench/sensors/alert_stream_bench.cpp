// Alert-stream throughput of the Hikvision sensor. A long alert stream made of the captured camera's
// documents (multipart parts with their headers, an image/jpeg part after every k-th document) goes in 16 KiB
// chunks through the cutter and process_event into the audit log; the figure is documents per second from the
// first chunk until zarn_auditlog_flush() returns. Time is simulated, one second per document, so that the
// repeat rule reports a realistic share of the sightings. The reference, measured in the same run on the same
// documents: libxml2 parsing each document alone (xmlReadMemory with the host's options, then xmlFreeDoc).
// Resident memory is sampled along the way to show that it stays flat.
//
// Usage: bench_hik_alert_stream [--documents N] [--jpeg-every K] [--jpeg-bytes B] [--capture FILE]
#include <jansson.h>
#include <libxml/parser.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hik_stream.hpp"
#include "zarn/audit.h"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 16 * 1024;
const std::string kSharedCapture =
    std::string(ZARN_SHARED_DIR) + "/fixtures/isapi/alerts/camera_capture.jsonl";
const std::string kProjectCapture =
    std::string(ZARN_FIXTURES_DIR) + "/isapi/alerts/camera_capture_head.jsonl";

struct Options {
    size_t documents = 100000;
    size_t jpeg_every = 50;
    size_t jpeg_bytes = 30000;
    // The whole 770-document capture when the shared data is there, else the project's first 120 documents.
    std::string capture = std::filesystem::exists(kSharedCapture) ? kSharedCapture : kProjectCapture;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&](size_t& out) {
            if (i + 1 >= argc) return false;
            out = std::strtoull(argv[++i], nullptr, 10);
            return true;
        };
        if (arg == "--documents" && number(o.documents)) continue;
        if (arg == "--jpeg-every" && number(o.jpeg_every)) continue;
        if (arg == "--jpeg-bytes" && number(o.jpeg_bytes)) continue;
        if (arg == "--capture" && i + 1 < argc) {
            o.capture = argv[++i];
            continue;
        }
        std::fprintf(stderr,
                     "usage: bench_hik_alert_stream [--documents N] [--jpeg-every K] [--jpeg-bytes B] "
                     "[--capture FILE]\n");
        return false;
    }
    return o.documents > 0;
}

std::vector<std::string> load_capture(const std::string& path) {
    std::vector<std::string> docs;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        json_t* v = json_loads(line.c_str(), 0, nullptr);
        if (const char* content = json_string_value(json_object_get(v, "content")))
            docs.emplace_back(content);
        json_decref(v);
    }
    return docs;
}

std::string part(const std::string& type, const std::string& body) {
    return "--boundary\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "\r\n";
}

// Resident memory of this process in KiB: current and peak.
struct Memory {
    long rss = 0, peak = 0;
};
Memory memory() {
    Memory m;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) m.peak = std::atol(line.c_str() + 6);
    }
    return m;
}

size_t g_pushed = 0;
int count_and_push(zarn_auditentry* entry) {
    ++g_pushed;
    return zarn_auditlog_push(entry);
}

void count_delivery(zarn_frame*, void* data) {
    ++*static_cast<size_t*>(data);
}

struct Attributes {
    Attributes() {
        const char* pairs[][2] = {{"OBJID", "1a2b"},
                                  {"DEVIP", "127.0.0.1"},
                                  {"HTTP_PORT", "80"},
                                  {"USEREVENTS", R"(["VMD","linedetection"])"},
                                  {"ACKNOWLEDGE_REQUIRED", "yes"},
                                  {"ASSOCIATED_DEVICES", R"(["cam-a","cam-b"])"}};
        zarn_variable** tail = &head;
        for (const auto& p : pairs) {
            *tail = zarn_variable_new(p[0], p[1], "");
            tail = &(*tail)->next;
        }
    }
    ~Attributes() { zarn_variables_destroy(head); }
    zarn_variable* head = nullptr;
};

// One stretch of the stream that repeats: every captured document in turn, a picture part after every k-th,
// for as many documents as it takes to end with both at once. Made before the clock starts; the stream is fed
// from it in 16 KiB chunks that fall at different places on every round.
struct StreamCycle {
    std::string bytes;
    size_t documents = 0;
};
StreamCycle make_cycle(const Options& o, const std::vector<std::string>& parts, const std::string& jpeg) {
    StreamCycle cycle;
    const size_t every = o.jpeg_every ? o.jpeg_every : 1;
    do {
        cycle.bytes += parts[cycle.documents % parts.size()];
        ++cycle.documents;
        if (o.jpeg_every && cycle.documents % o.jpeg_every == 0) cycle.bytes += jpeg;
    } while (cycle.documents % parts.size() != 0 || cycle.documents % every != 0);
    return cycle;
}

// Sensor path: returns seconds, or a negative value on a failure.
double run_sensor(const Options& o, const StreamCycle& cycle, std::vector<std::pair<size_t, Memory>>& samples,
                  size_t& delivered, size_t& bytes) {
    Attributes attributes;
    auto state = hik::hikvision_sensor_init(attributes.head, "1a2b");
    if (!state) return -1;
    hik::AlertStream stream(*state, count_and_push);
    timeval now{1'700'000'000, 0};
    size_t offset = 0, taken_total = 0;
    const size_t sample_every = o.documents / 10 ? o.documents / 10 : 1;
    size_t next_sample = sample_every;

    auto start = Clock::now();
    while (taken_total < o.documents) {
        const size_t n = std::min(kChunk, cycle.bytes.size() - offset);
        stream.append(cycle.bytes.data() + offset, n);
        bytes += n;
        offset = (offset + n) % cycle.bytes.size();
        const auto taken = stream.take_documents(now, count_delivery, &delivered);
        if (taken.skipped > 0) return -1;
        taken_total += static_cast<size_t>(taken.documents);
        if (taken_total >= next_sample) {
            samples.emplace_back(taken_total, memory());
            next_sample += sample_every;
        }
        now.tv_sec += taken.documents;  // one simulated second per document
    }
    zarn_auditlog_flush();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_libxml2(const Options& o, const std::vector<std::string>& docs) {
    auto start = Clock::now();
    for (size_t i = 0; i < o.documents; ++i) {
        const std::string& d = docs[i % docs.size()];
        xmlDocPtr doc = xmlReadMemory(d.data(), static_cast<int>(d.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc) return -1;
        xmlFreeDoc(doc);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) return 2;
    std::vector<std::string> docs = load_capture(o.capture);
    if (docs.empty()) {
        std::fprintf(stderr, "no documents in '%s'\n", o.capture.c_str());
        return 1;
    }
    // The cutter starts at the root element: the reference parses exactly those bytes.
    for (auto& d : docs) d = d.substr(d.find(hik::kOpeningTag));
    std::vector<std::string> parts;
    for (const auto& d : docs) parts.push_back(part("application/xml; charset=\"UTF-8\"", d));
    std::string picture(o.jpeg_bytes, '\0');
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 131 + 7) % 256);
    const std::string jpeg = part("image/jpeg", picture);
    const StreamCycle cycle = make_cycle(o, parts, jpeg);

    char dir_template[] = "/tmp/bench-hik-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    zarn_set_realm(nullptr, "bench");
    if (zarn_auditlog_open((dir + "/audit.db").c_str()) != 0) return 1;
    xmlInitParser();

    const Memory before = memory();
    std::vector<std::pair<size_t, Memory>> samples;
    size_t delivered = 0, bytes = 0;
    const double sensor_s = run_sensor(o, cycle, samples, delivered, bytes);
    const double xml_s = run_libxml2(o, docs);
    zarn_auditlog_close();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (sensor_s < 0 || xml_s < 0 || delivered < o.documents) {
        std::fprintf(stderr, "benchmark failed (delivered %zu of %zu)\n", delivered, o.documents);
        return 1;
    }

    const double sensor_rate = static_cast<double>(delivered) / sensor_s;
    const double xml_rate = static_cast<double>(o.documents) / xml_s;
    std::printf(
        "alert stream: %zu documents, %.1f MiB with a %zu-byte jpeg part after every %zu documents, %zu "
        "audit "
        "entries pushed\n",
        delivered, static_cast<double>(bytes) / (1 << 20), o.jpeg_bytes, o.jpeg_every, g_pushed);
    std::printf("sensor (cutter + process_event + audit log): %.2f s, %.0f documents/s\n", sensor_s,
                sensor_rate);
    std::printf("libxml2 parse only, same documents:           %.2f s, %.0f documents/s\n", xml_s, xml_rate);
    std::printf("ratio: %.2f (target >= 0.50)\n", sensor_rate / xml_rate);
    std::printf("resident memory (MiB): start %.1f", static_cast<double>(before.rss) / 1024);
    for (const auto& [n, m] : samples) std::printf(", %zu docs %.1f", n, static_cast<double>(m.rss) / 1024);
    std::printf("; peak %.1f\n", static_cast<double>(memory().peak) / 1024);
    return 0;
}
