// Test support: every host log line written while a capture lives, with its level.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"
#include "zarn/logger.h"

namespace zarn::test {

// While it lives the host's log lines come here instead of standard error. One at a time per process.
class LogCapture {
  public:
    static constexpr int kAnyLevel = -1;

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

    std::vector<std::string> lines(int level = kAnyLevel) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [l, line] : lines_)
            if (level == kAnyLevel || l == level) out.push_back(line);
        return out;
    }
    // The level of each line, in order.
    std::vector<int> levels() const {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (const auto& entry : lines_) out.push_back(entry.first);
        return out;
    }
    // Lines (of a level) that contain `text`.
    size_t count(const std::string& text) const { return count(kAnyLevel, text); }
    size_t count(int level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [l, line] : lines_)
            n += (level == kAnyLevel || l == level) && line.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    bool contains(int level, const std::string& text) const { return count(level, text) > 0; }
    // The message parts of the lines (what follows "function: "), in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            // "[time] LEVEL[thread] file:line function: message"
            const size_t file = line.find("] ", line.find("] ") + 2);
            const size_t colon = line.find(": ", file == std::string::npos ? 0 : file);
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        return out;
    }
    // A line whose message is exactly `text` (a trailing line end, which the logger drops, is ignored).
    bool logged(std::string text) const {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        for (const auto& message : messages())
            if (message == text) return true;
        return false;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Waits until `times` lines hold `text`.
    bool wait_for(const std::string& text, size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return wait_until([&] { return count(text) >= times; }, limit);
    }
    // Everything captured, one line each, for failure messages.
    std::string text() const {
        std::string out;
        for (const auto& line : lines()) out += line + "\n";
        return out;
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

}  // namespace zarn::test
