// When the runner counts as healthy for the service manager's watchdog. The main loop feeds the watchdog, so
// a main loop that hangs starves it by itself; besides, the audit writer must be alive: a writer that has
// work queued and makes no round for longer than its longest retry delay allows is stuck, and the runner with
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zarn::runner {

using HealthClock = std::chrono::steady_clock;

// Three of the writer's longest retry delays (30 s): a writer retrying a full disk still makes rounds.
inline constexpr HealthClock::duration audit_stall_limit = std::chrono::seconds(90);

// Since when the audit writer has had work queued without making a round.
class AuditStallClock {
  public:
    // One look at the writer (queued pushes, its rounds so far); returns how long it has been stalled.
    HealthClock::duration observe(uint64_t queued, uint64_t rounds, HealthClock::time_point now) {
        if (queued == 0 || !seen_ || rounds != rounds_) {
            seen_ = true;
            rounds_ = rounds;
            since_ = now;
            if (queued == 0) return HealthClock::duration::zero();
        }
        return now - since_;
    }

  private:
    bool seen_ = false;
    uint64_t rounds_ = 0;
    HealthClock::time_point since_{};
};

// The reason the runner is unhealthy, or nothing when it is healthy.
inline std::optional<std::string> unhealthy_reason(HealthClock::duration audit_stalled_for) {
    if (audit_stalled_for <= audit_stall_limit) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(audit_stalled_for).count();
    return "audit writer stalled for " + std::to_string(seconds) + " s";
}

}  // namespace zarn::runner
