// zarn: the host runner. Loads the plug-ins, runs the configured devices, offers the CLI and the audit log.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.hpp"
#include "data_lock.hpp"
#include "devices.hpp"
#include "host_internal.hpp"
#include "http_server.hpp"
#include "pidfile.hpp"
#include "runner_config.hpp"
#include "service_notify.hpp"
#include "zarn/audit.h"
#include "zarn/cxx/paths.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"
#include "zarn/zarn.h"

namespace zarn::runner {
namespace {

constexpr const char* kUsage =
    "Usage: zarn COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  run -c FILE                 run the devices of FILE until SIGINT/SIGTERM\n"
    "  cli [-c FILE] WORD...       run one CLI command of the plug-ins (\"help\" lists them)\n"
    "  audit -c FILE list [--history] | audit -c FILE ack CONTEXT [NOTE]\n"
    "                              print the audit entries, one JSON object a line; acknowledge one\n"
    "  probe -c FILE SECTION | probe TYPE [URL] [--snapshot FILE]\n"
    "                              ask a device what it offers; discovery items as JSON lines\n"
    "  klv FILE|-|URL              decode MISB ST 0601 local sets (raw, or the KLV streams of MPEG-TS or a\n"
    "                              stream URL), one JSON object a line\n"
    "  --help                      this text; COMMAND --help tells more\n";

constexpr const char* kRunUsage =
    "Usage: zarn run -c FILE\n"
    "Loads every mod_*.so of the modules folder, starts each device of FILE on its own thread and runs "
    "until\n"
    "SIGINT or SIGTERM. A device whose loop ends after running at least 10 s is restarted after 1 s; quick\n"
    "failures back off doubling to 30 s. One runner per data folder. The pid file is touched every 10 s.\n"
    "With http_listen set, serves the host API there (loopback unless an address is given; beyond loopback\n"
    "only with api_token, which every request then carries as \"Authorization: Bearer TOKEN\").\n"
    "Under a service manager (NOTIFY_SOCKET) it says when it is ready and stopping, and feeds the watchdog\n"
    "(WATCHDOG_USEC) while it is healthy.\n";

constexpr const char* kCliUsage =
    "Usage: zarn cli [-c FILE] WORD...\n"
    "Loads the plug-ins and runs one CLI command, e.g.\n"
    "  zarn cli -c zarn.conf sensor probe hikvision http://user:pass@192.0.2.10:80\n"
    "'zarn cli help' lists the commands. The exit code is the command's result code.\n";

bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
    return false;
}

// Reads "-c FILE" at argv[1..]; returns the index of the first other word, or -1 on a usage error.
int read_config_option(int argc, char** argv, std::string& config_path) {
    int i = 1;
    while (i < argc) {
        if (!std::strcmp(argv[i], "-c") || !std::strcmp(argv[i], "--config")) {
            if (i + 1 >= argc) return -1;
            config_path = argv[i + 1];
            i += 2;
        } else {
            break;
        }
    }
    return i;
}

bool prepare(const std::string& config_path, RunnerConfig& config) {
    if (config_path.empty()) {
        config = default_runner_config();
    } else {
        std::string error;
        if (!load_runner_config(config_path, config, error)) {
            std::fprintf(stderr, "zarn: %s\n", error.c_str());
            return false;
        }
    }
    apply_host_settings(config);
    return true;
}

int cmd_run(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kRunUsage, stdout);
        return 0;
    }
    std::string config_path;
    int next = read_config_option(argc, argv, config_path);
    if (next < 0 || next != argc || config_path.empty()) {
        std::fputs(kRunUsage, stderr);
        return 2;
    }
    // Signals are taken by the main thread only; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    RunnerConfig config;
    if (!prepare(config_path, config)) return 2;
    // The host API's address and token; nothing listens beyond loopback without a token.
    ListenAddress listen;
    std::string api_token, why;
    if ((!config.http_listen.empty() && !parse_listen(config.http_listen, listen, why)) ||
        (!config.api_token.empty() && !resolve_api_token(config.api_token, "", api_token, why))) {
        std::fprintf(stderr, "zarn: %s\n", why.c_str());
        return 2;
    }
    if (!config.http_listen.empty() && !listen.loopback && api_token.empty()) {
        std::fprintf(stderr, "zarn: http_listen = %s is beyond loopback: set api_token first\n",
                     config.http_listen.c_str());
        return 2;
    }
    // The whole configuration, device types included, is checked before anything is created on disk.
    zarn::host::load_modules_dir(config.modules_dir);
    DeviceSet devices;
    std::string error;
    if (!devices.resolve(config, error)) {
        std::fprintf(stderr, "zarn: %s\n", error.c_str());
        zarn::host::unload_all_modules();
        return 2;
    }
    // Nothing in the data folder is read or written before the lock is ours: a refused runner must not touch
    // what the running one has open (its recorders' segments above all).
    DataFolderLock lock;
    if (!make_directories(config.data_dir) || !lock.acquire(config.data_dir, error)) {
        std::fprintf(
            stderr, "zarn: %s\n",
            error.empty() ? ("cannot create data folder '" + config.data_dir + "'").c_str() : error.c_str());
        zarn::host::unload_all_modules();
        return 2;
    }
    devices.create(config);
    const std::string log_path = zarn::paths::log_file_path();
    if (zarn_log_open_file(log_path.c_str()) != 0)
        zarn_log(LOG_WARNING, "Cannot open log file '%s': logging to standard error only", log_path.c_str());
    std::string audit_db = config.data_dir + "/audit.db";
    if (!make_directories(config.spool_dir) || zarn_auditlog_open(audit_db.c_str()) != 0) {
        std::fprintf(stderr, "zarn: cannot prepare data folder '%s'\n", config.data_dir.c_str());
        zarn::host::unload_all_modules();
        return 2;
    }
    PidFile pid(zarn::paths::pid_file_path());
    zarn_log(LOG_NOTICE, "zarn %s running with %zu device(s), pid %d", zarn_get_version(),
             config.devices.size(), static_cast<int>(getpid()));
    HttpServer http;
    if (!config.http_listen.empty() && !http.start(listen, api_token, error)) {
        zarn_log(LOG_ERROR, "HTTP API: %s", error.c_str());
        zarn::host::unload_all_modules();
        zarn_auditlog_close();
        return 2;
    }
    if (config.devices.empty())
        zarn_log(LOG_WARNING, "No devices configured in '%s': nothing to run until it names some",
                 config.path.c_str());
    devices.start_all();
    const ServiceNotifier notifier;
    const std::string running = "running " + std::to_string(config.devices.size()) + " device(s)";
    notifier.ready(running);
    WatchdogFeeder watchdog(notifier, running);

    for (;;) {
        const auto tick = watchdog.tick();
        struct timespec wait = {static_cast<time_t>(tick.count() / 1000000),
                                static_cast<long>(tick.count() % 1000000) * 1000};
        int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            zarn_log(LOG_NOTICE, "Stopping on signal %d", sig);
            notifier.stopping("stopping on signal " + std::to_string(sig));
            break;
        }
        pid.touch_if_due();
        watchdog.on_tick();
    }
    http.stop();
    devices.stop_all();
    zarn::host::unload_all_modules();
    zarn_auditlog_close();  // logs the entries it could not store, and where they are kept
    pid.remove();
    zarn_log(LOG_NOTICE, "zarn stopped");
    return zarn::host::audit_entries_unstored() == 0 ? 0 : 1;
}

int cmd_cli(int argc, char** argv) {
    std::string config_path;
    int next = read_config_option(argc, argv, config_path);
    if (next < 0 || (next < argc && (!std::strcmp(argv[next], "--help") || !std::strcmp(argv[next], "-h")))) {
        std::fputs(kCliUsage, next < 0 ? stderr : stdout);
        return next < 0 ? 2 : 0;
    }
    RunnerConfig config;
    if (!prepare(config_path, config)) return 2;
    zarn::host::load_modules_dir(config.modules_dir);
    std::vector<const char*> words(argv + next, argv + argc);
    std::fflush(stdout);
    int rc = zarn_cli_command_words(STDOUT_FILENO, static_cast<int>(words.size()), words.data());
    zarn::host::unload_all_modules();
    return rc < 0 ? 2 : rc;
}

}  // namespace
}  // namespace zarn::runner

int main(int argc, char** argv) {
    using namespace zarn::runner;
    // FFmpeg (in the host and in the plug-ins) speaks through the host's log, never raw on standard error.
    zarn::host::install_ffmpeg_log();
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string command = argv[1];
    if (command == "run") return cmd_run(argc - 1, argv + 1);
    if (command == "cli") return cmd_cli(argc - 1, argv + 1);
    if (command == "audit") return cmd_audit(argc - 1, argv + 1);
    if (command == "probe") return cmd_probe(argc - 1, argv + 1);
    if (command == "klv") {
        RunnerConfig config = default_runner_config();
        return cmd_klv(argc - 1, argv + 1, config.modules_dir.c_str());
    }
    std::fprintf(stderr, "zarn: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return 2;
}
