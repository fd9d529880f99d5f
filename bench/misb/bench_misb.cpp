// KLV throughput: local sets decoded (unpack_misb), records built (append_klv_record) and whole packets
// processed (process_klv) per second, for the annex example (228 bytes) and a 2.4 KB set of h264_klv.ts,
// against a plain memcpy of the same bytes in the same run. After the benchmark table a summary gives the
// figures and ratios.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "klv_fixtures.hpp"
#include "klv_record.hpp"
#include "urlcam_klv.hpp"
#include "zarn/logger.h"

namespace {

using zarn::test::Bytes;

const Bytes& annex_set() {
    static const Bytes set =
        zarn::test::read_binary(std::string(ZARN_FIXTURES_DIR) + "/klv/st0902_dynamic_constant.bin");
    return set;
}

const Bytes& stream_set() {
    static const Bytes set =
        zarn::test::data_stream_packets(std::string(ZARN_FIXTURES_DIR) + "/klv/h264_klv.ts").at(0);
    return set;
}

const Bytes& input(int which) {
    return which == 0 ? annex_set() : stream_set();
}

struct Items {
    std::array<klv_item*, MISB_TAG_COUNT> slots{};
    ~Items() { release(); }
    void release() {
        for (klv_item*& item : slots) {
            std::free(item);
            item = nullptr;
        }
    }
};

void finish(benchmark::State& state, const Bytes& set) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(set.size()));
    state.SetLabel(std::to_string(set.size()) + " B");
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& set = input(static_cast<int>(state.range(0)));
    std::vector<uint8_t> copy(set.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), set.data(), set.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    finish(state, set);
}

void BM_Decode(benchmark::State& state) {
    const Bytes& set = input(static_cast<int>(state.range(0)));
    Items items;
    for (auto _ : state) {
        benchmark::DoNotOptimize(unpack_misb(set.data(), set.size(), items.slots.data()));
        items.release();
    }
    finish(state, set);
}

void BM_Record(benchmark::State& state) {
    const Bytes& set = input(static_cast<int>(state.range(0)));
    Items items;
    unpack_misb(set.data(), set.size(), items.slots.data());
    std::string text;
    for (auto _ : state) {
        text.clear();
        benchmark::DoNotOptimize(
            zarn::urlcam::append_klv_record(text, '[', items.slots.data(), 1704164645123456));
        benchmark::DoNotOptimize(text.data());
    }
    finish(state, set);
}

// What the camera does per packet: decode, build the record into ana_str, free the items.
void BM_ProcessKlv(benchmark::State& state) {
    const Bytes& set = input(static_cast<int>(state.range(0)));
    zarn::urlcam::CameraShared camera;
    camera.klv_clock = [](int) { return int64_t{1704164645123456}; };
    for (auto _ : state) {
        zarn::urlcam::process_klv(camera, set.data(), static_cast<int>(set.size()), 1);
        zarn_str_reset(camera.ana_str);  // the video frame takes the records
    }
    finish(state, set);
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Record)->Arg(0)->Arg(1);
BENCHMARK(BM_ProcessKlv)->Arg(0)->Arg(1);

// Keeps the CPU time per set of every run for the summary (CPU time: the machine may be shared). With
// repetitions the median stands for the benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations <= 0) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median_ns[name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration)
                last_ns[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ns_per_set(const std::string& name) const {
        if (auto it = median_ns.find(name); it != median_ns.end()) return it->second;
        if (auto it = last_ns.find(name); it != last_ns.end()) return it->second;
        return 0;
    }

  private:
    std::map<std::string, double> median_ns, last_ns;  // default time unit: ns
};

void print_summary(const SummaryReporter& r) {
    const char* names[] = {"annex example", "h264_klv.ts set"};
    std::printf("\nSummary (CPU time per local set, one core):\n");
    for (int which = 0; which < 2; ++which) {
        const std::string arg = "/" + std::to_string(which);
        auto ns = [&](const char* bm) { return r.ns_per_set(std::string(bm) + arg); };
        const double copy = ns("BM_Memcpy"), decode = ns("BM_Decode"), record = ns("BM_Record"),
                     process = ns("BM_ProcessKlv");
        if (copy <= 0 || decode <= 0 || record <= 0 || process <= 0) continue;
        const double mb = static_cast<double>(input(which).size()) / 1e6;
        std::printf("  %-16s %5zu B  memcpy %8.1f ns (%8.0f MB/s)\n", names[which], input(which).size(), copy,
                    mb / (copy * 1e-9));
        std::printf("    decode        %8.1f ns  %10.0f sets/s  %8.1f MB/s  %6.1fx memcpy\n", decode,
                    1e9 / decode, mb / (decode * 1e-9), decode / copy);
        std::printf("    record        %8.1f ns  %10.0f sets/s                record/decode %.2f\n", record,
                    1e9 / record, record / decode);
        std::printf("    process_klv   %8.1f ns  %10.0f sets/s  %8.1f MB/s  %6.1fx memcpy\n", process,
                    1e9 / process, mb / (process * 1e-9), process / copy);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zarn_log_set_stderr(0);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    return 0;
}
