// Test support: the runner as a user runs it. A configuration in a private folder (its own data folder and
// program-data base, so runners of parallel tests never meet), `zarn run` as a child process, and the
// commands that read back what it did (`zarn audit list`, `zarn cli`, `zarn probe`).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace zarn::test {

// One configuration section: its name and NAME = value lines in order.
struct ConfigSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
};

class ZarnRun {
  public:
    // `general` is added to [general] after modules_dir, data_dir and realm (later lines win); `env` is added
    // to the runner's environment (ALLUSERSPROFILE points into the private folder).
    explicit ZarnRun(std::vector<ConfigSection> devices = {},
                     std::vector<std::pair<std::string, std::string>> general = {},
                     std::map<std::string, std::string> env = {});
    ~ZarnRun();
    ZarnRun(const ZarnRun&) = delete;
    ZarnRun& operator=(const ZarnRun&) = delete;

    // Rewrites the configuration file (before start, or for the next start).
    void configure(std::vector<ConfigSection> devices,
                   std::vector<std::pair<std::string, std::string>> general = {});
    // Starts `zarn run -c FILE`; with `ready`, waits until the log holds it (false when it does not come).
    bool start(const std::string& ready = {}, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // SIGTERM (or `sig`) and waits; the exit code, -1 when it had to be killed.
    int stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running() const { return process_ && process_->running(); }
    Process* process() const { return process_.get(); }

    // What the runner wrote to standard error (its log lines) so far.
    std::string log() const;
    size_t log_count(const std::string& text) const;
    bool wait_for_log(const std::string& text, size_t times = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // `zarn audit list [--history]`: one value per entry, oldest first.
    std::vector<Json> audit(bool history = false) const;
    bool wait_for_entries(size_t n, bool history = false,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // `zarn ARGS...` on this configuration's folder and environment (no -c added).
    RunResult command(std::vector<std::string> args,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // `zarn cli -c FILE WORDS...`.
    RunResult cli(std::vector<std::string> words) const;

    const std::string& dir() const { return dir_.path(); }
    std::string config_path() const { return dir_ / "zarn.conf"; }
    std::string data_dir() const { return dir_ / "data"; }
    std::string recordings_dir(const std::string& objid) const { return data_dir() + "/recordings/" + objid; }
    std::string log_file() const { return dir_ / "programdata/Corvane/Brill/var/log/zarn.log"; }
    std::string pid_file() const { return dir_ / "programdata/Corvane/Brill/var/run/zarn.pid"; }
    const std::map<std::string, std::string>& env() const { return env_; }

  private:
    TempDir dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> process_;
};

}  // namespace zarn::test
