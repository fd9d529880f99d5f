// zarn klv [--count N] [--timeout SECONDS] FILE|-|URL: an alias of the URL camera plug-in's CLI command
// "klv decode" (one JSON object a line per MISB ST 0601 local set, as the input arrives). The decoding is the
// plug-in's; the runner only loads the plug-ins and runs the command's words.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"
#include "host_internal.hpp"
#include "runner_config.hpp"
#include "zarn/zarn.h"

namespace zarn::runner {
namespace {

constexpr const char* kKlvCommand = "klv decode";

constexpr const char* kKlvUsage =
    "Usage: zarn klv [--count N] [--timeout SECONDS] FILE|-|URL\n"
    "Decodes MISB ST 0601 UAS local sets with the URL camera plug-in and prints one JSON object a line per "
    "local\n"
    "set, as the input arrives. FILE holding raw local sets (back to back; '-' reads standard input):\n"
    "  {\"rc\": <unpack result>, \"items\": {\"<tag>\": <value>, ...}, \"record\": <analytics record or "
    "null>}\n"
    "An MPEG-TS FILE (or any container FFmpeg opens) or a stream URL (udp://, http://, rtsp://, ...): the "
    "sets "
    "of\n"
    "its KLV data streams, each line led by the packet's stream index and time in microseconds (its own, or "
    "the\n"
    "latest timed packet's before it; null before any):\n"
    "  {\"stream\": <index>, \"packet_time_us\": <time>, \"rc\": ..., \"items\": ..., \"record\": ...}\n"
    "rc is the set's size, or -1 no universal key, -2 no item or no time stamp, -3 no version, -4 no "
    "checksum,\n"
    "-5 wrong checksum, -6 a tag above 95 (items up to it are kept). The record takes the current time.\n"
    "--count N ends after N sets; a stream that sends nothing for --timeout SECONDS (default 10) has ended.\n"
    "Exits with 1 on input that is missing, truncated, not a local set or holds no KLV data stream.\n"
    "The same as 'zarn cli klv decode ...' (the command of mod_urlcam).\n";

// The CLI's failure result; `zarn klv` has always exited with 1 for bad input.
constexpr int kCliFailure = 2;

// While the plug-ins load, only warnings and errors reach standard error: the command's output is meant for
// pipelines and stays as quiet as before the decoding moved into the plug-in.
class QuietLoading {
  public:
    QuietLoading() {
        zarn_log_set_sink(&QuietLoading::forward, nullptr);
        zarn_log_set_stderr(0);
    }
    ~QuietLoading() {
        zarn_log_set_stderr(1);
        zarn_log_set_sink(nullptr, nullptr);
    }
    QuietLoading(const QuietLoading&) = delete;
    QuietLoading& operator=(const QuietLoading&) = delete;

  private:
    static void forward(int level, const char* line, void*) {
        if (level >= ZARN_LOG_LEVEL_WARNING) std::fprintf(stderr, "%s\n", line);
    }
};

bool command_registered(const char* command) {
    const auto commands = zarn::host::cli_commands();
    return std::any_of(commands.begin(), commands.end(),
                       [&](const zarn::host::CliCommand& c) { return c.command == command; });
}

}  // namespace

int cmd_klv(int argc, char** argv, const char* modules_dir) {
    std::vector<std::string> words = {"klv", "decode"};
    std::string input;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kKlvUsage, stdout);
            return 0;
        }
        if ((arg == "--count" || arg == "--timeout") && input.empty() && i + 1 < argc) {
            words.push_back(arg);
            words.emplace_back(argv[++i]);
            continue;
        }
        if (!input.empty() || (arg.size() > 1 && arg[0] == '-')) {
            std::fprintf(stderr, "zarn klv: unexpected argument '%s'\n%s", arg.c_str(), kKlvUsage);
            return 2;
        }
        input = arg;
    }
    if (input.empty()) {
        std::fputs(kKlvUsage, stderr);
        return 2;
    }
    words.push_back(input);

    RunnerConfig config = default_runner_config();
    if (modules_dir) config.modules_dir = modules_dir;
    apply_host_settings(config);
    {
        QuietLoading quiet;
        zarn::host::load_modules_dir(config.modules_dir);
    }
    if (!command_registered(kKlvCommand)) {
        std::fprintf(stderr,
                     "zarn klv: needs the URL camera plug-in mod_urlcam, which is not loaded: no usable "
                     "mod_urlcam.so in the modules folder '%s'\n",
                     config.modules_dir.c_str());
        zarn::host::unload_all_modules();
        return 2;
    }
    std::vector<const char*> word_ptrs;
    for (const std::string& w : words) word_ptrs.push_back(w.c_str());
    std::fflush(stdout);
    const int rc =
        zarn_cli_command_words(STDOUT_FILENO, static_cast<int>(word_ptrs.size()), word_ptrs.data());
    zarn::host::unload_all_modules();
    if (rc == 0) return 0;
    return rc == kCliFailure ? 1 : 2;
}

}  // namespace zarn::runner
