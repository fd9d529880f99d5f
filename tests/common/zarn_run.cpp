#include "zarn_run.hpp"

#include <signal.h>

#include <algorithm>

#include "json_lines.hpp"

namespace zarn::test {

ZarnRun::ZarnRun(std::vector<ConfigSection> devices, std::vector<std::pair<std::string, std::string>> general,
                 std::map<std::string, std::string> env)
    : env_(std::move(env)) {
    env_["ALLUSERSPROFILE"] = dir_ / "programdata";
    configure(std::move(devices), std::move(general));
}

ZarnRun::~ZarnRun() {
    if (process_ && process_->running()) stop();
}

void ZarnRun::configure(std::vector<ConfigSection> devices,
                        std::vector<std::pair<std::string, std::string>> general) {
    std::vector<std::pair<std::string, std::string>> settings{
        {"modules_dir", build_path("modules")}, {"data_dir", data_dir()}, {"realm", "test-realm"}};
    for (auto& setting : general) {
        auto same = std::find_if(settings.begin(), settings.end(),
                                 [&](const auto& s) { return s.first == setting.first; });
        if (same != settings.end())
            same->second = std::move(setting.second);
        else
            settings.push_back(std::move(setting));
    }
    general_ = "[general]\n";
    for (const auto& [name, value] : settings) general_ += name + " = " + value + "\n";
    std::string text;
    for (const auto& section : devices) {
        text += "[" + section.name + "]\n";
        for (const auto& [name, value] : section.values) text += name + " = " + value + "\n";
        text += "\n";
    }
    write_config("zarn.conf", text);
}

std::string ZarnRun::write_config(const std::string& name, const std::string& sections) const {
    const std::string path = dir_ / name;
    write_file(path, general_ + "\n" + sections);
    return path;
}

bool ZarnRun::start(const std::string& ready, std::chrono::milliseconds limit) {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{build_path("bin/zarn"), "run", "-c", config_path()}, dir_.path(), env_);
    return ready.empty() || process_->wait_for_output(ready, limit);
}

int ZarnRun::stop(int sig, std::chrono::milliseconds limit) {
    return process_ ? process_->stop(sig, limit) : -1;
}

std::string ZarnRun::log() const {
    return process_ ? process_->err() : std::string();
}

size_t ZarnRun::log_count(const std::string& text) const {
    return count_lines(log(), text);
}

bool ZarnRun::wait_for_log(const std::string& text, size_t times, std::chrono::milliseconds limit) const {
    return wait_until([&] { return log_count(text) >= times; }, limit);
}

RunResult ZarnRun::audit_command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"audit", "-c", config_path()});
    return command(std::move(args));
}

std::vector<Json> ZarnRun::audit(bool history) const {
    std::vector<std::string> args{"list"};
    if (history) args.emplace_back("--history");
    const auto result = audit_command(std::move(args));
    std::vector<Json> out;
    if (result.code != 0) return out;
    for (const auto& line : lines_of(result.out)) out.push_back(parse_json(line));
    return out;
}

bool ZarnRun::wait_for_entries(size_t n, bool history, std::chrono::milliseconds limit) const {
    return wait_until([&] { return audit(history).size() >= n; }, limit);
}

RunResult ZarnRun::command(std::vector<std::string> args, std::chrono::milliseconds limit) const {
    args.insert(args.begin(), build_path("bin/zarn"));
    return run(std::move(args), dir_.path(), env_, limit);
}

RunResult ZarnRun::cli(std::vector<std::string> words) const {
    words.insert(words.begin(), {"cli", "-c", config_path()});
    return command(std::move(words));
}

}  // namespace zarn::test
