// `zarn klv -` over a large raw KLV stream (the annex example set repeated, 91 MB by default): throughput,
// and peak memory against the same command on one set, so that a decoder holding its input shows as growth.
// The reference for the time is `cat` moving the same bytes in the same run.
//
// Usage: bench_klv_stream [MB]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "klv_fixtures.hpp"

namespace {

struct Run {
    int code = -1;
    double seconds = 0;
    double peak_mb = 0;  // the child's peak resident set
};

// Runs argv with standard input from `input` and the output thrown away.
Run run(const std::vector<std::string>& argv, const std::string& input) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Run r;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double want_mb = argc > 1 ? std::atof(argv[1]) : 91.0;
    const auto set =
        zarn::test::read_binary(std::string(ZARN_FIXTURES_DIR) + "/klv/st0902_dynamic_constant.bin");
    char tmpl[] = "/tmp/zarn-bench-klv-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    const std::string one = dir / "one.klv", big = dir / "big.klv";
    std::ofstream(one, std::ios::binary)
        .write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
    const size_t sets = static_cast<size_t>(want_mb * 1e6 / static_cast<double>(set.size()));
    {
        std::ofstream out(big, std::ios::binary);
        for (size_t i = 0; i < sets; ++i)
            out.write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
    }
    const double mb = static_cast<double>(sets * set.size()) / 1e6;

    const Run small = run({ZARN_BIN, "klv", "-"}, one);
    const Run large = run({ZARN_BIN, "klv", "-"}, big);
    const Run cat = run({"/bin/cat"}, big);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (small.code != 0 || large.code != 0 || cat.code != 0) {
        std::fprintf(stderr, "a run failed: zarn klv %d / %d, cat %d\n", small.code, large.code, cat.code);
        return 1;
    }
    std::printf("zarn klv - over %.1f MB (%zu sets of %zu B):\n", mb, sets, set.size());
    std::printf("  time       %8.2f s  %8.1f MB/s  %10.0f sets/s   cat %.3f s (%.0fx)\n", large.seconds,
                mb / large.seconds, static_cast<double>(sets) / large.seconds, cat.seconds,
                large.seconds / cat.seconds);
    std::printf("  peak RSS   %8.1f MB on the stream, %.1f MB on one set: %+.1f MB (%.2fx)\n", large.peak_mb,
                small.peak_mb, large.peak_mb - small.peak_mb, large.peak_mb / small.peak_mb);
    return 0;
}
