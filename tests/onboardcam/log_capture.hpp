// Every host log line written while it lives, with its level.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zarn/logger.h"

namespace onboard_test {

class LogCapture {
  public:
    LogCapture() {
        zarn_log_set_stderr(0);
        zarn_log_set_sink(&LogCapture::sink, this);
    }
    ~LogCapture() {
        zarn_log_set_sink(nullptr, nullptr);
        zarn_log_set_stderr(1);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines of a level whose message contains `text`.
    size_t count(int level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [l, line] : lines_)
            if (l == level && line.find(text) != std::string::npos) ++n;
        return n;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

  private:
    static void sink(int level, const char* line, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(level, line);
    }
    mutable std::mutex mutex_;  // guards lines_
    std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace onboard_test
