// The runner's pid file: written at start, touched every 10 s as the sign of life the watchdog reads.
#pragma once

#include <chrono>
#include <string>

namespace zarn::runner {

bool make_directories(const std::string& dir);

class PidFile {
  public:
    explicit PidFile(std::string path);
    ~PidFile() = default;
    void touch_if_due();
    void remove();

  private:
    void write();
    std::string path_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace zarn::runner
