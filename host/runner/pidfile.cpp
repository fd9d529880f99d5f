#include "pidfile.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "zarn/logger.h"

namespace zarn::runner {

namespace {
constexpr auto kTouchInterval = std::chrono::seconds(10);
}

bool make_directories(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::is_directory(dir, ec);
}

PidFile::PidFile(std::string path) : path_(std::move(path)) {
    write();
}

void PidFile::write() {
    last_ = std::chrono::steady_clock::now();
    make_directories(std::filesystem::path(path_).parent_path().string());
    // Rewriting the file also updates its modification time, which is what the watchdog checks.
    FILE* f = std::fopen(path_.c_str(), "w");
    if (!f) {
        zarn_log(LOG_WARNING, "Cannot write pid file '%s'", path_.c_str());
        return;
    }
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
}

void PidFile::touch_if_due() {
    if (std::chrono::steady_clock::now() - last_ >= kTouchInterval) write();
}

void PidFile::remove() {
    // Another runner (on another data folder) may have written the file since: it is theirs then.
    FILE* f = std::fopen(path_.c_str(), "r");
    if (!f) return;
    int pid = 0;
    const bool ours = std::fscanf(f, "%d", &pid) == 1 && pid == static_cast<int>(getpid());
    std::fclose(f);
    if (ours) std::remove(path_.c_str());
}

}  // namespace zarn::runner
