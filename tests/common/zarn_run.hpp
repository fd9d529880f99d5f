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
    // [general] holds modules_dir (the build's plug-ins), data_dir (in the private folder) and realm, each
    // replaced by a `general` setting of the same name, then the other `general` settings in order; `env` is
    // added to the runner's environment (ALLUSERSPROFILE points into the private folder).
    explicit ZarnRun(std::vector<ConfigSection> devices = {},
                     std::vector<std::pair<std::string, std::string>> general = {},
                     std::map<std::string, std::string> env = {});
    ~ZarnRun();
    ZarnRun(const ZarnRun&) = delete;
    ZarnRun& operator=(const ZarnRun&) = delete;

    // Rewrites the configuration file (before start, or for the next start).
    void configure(std::vector<ConfigSection> devices,
                   std::vector<std::pair<std::string, std::string>> general = {});
    // Writes another configuration file NAME in the private folder: the last configure()'s [general], then
    // `sections` as it stands (for files a test wants malformed); its path.
    std::string write_config(const std::string& name, const std::string& sections) const;
    // Adds to (or replaces in) the runner's environment from the next start or command on.
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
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

    // `zarn audit -c FILE ARGS...` ("ack", CONTEXT, NOTE and the like).
    RunResult audit_command(std::vector<std::string> args) const;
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
    std::string general_;  // the [general] section's text
    std::unique_ptr<Process> process_;
};

}  // namespace zarn::test
