// The service manager's notification protocol (readiness, watchdog, stopping, status) through libsystemd.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "service_health.hpp"

namespace zarn::runner {

class ServiceNotifier {
  public:
    ServiceNotifier();

    bool active() const { return active_; }
    // How often the watchdog wants to be fed (half its timeout); zero when it is not enabled.
    std::chrono::microseconds watchdog_interval() const { return watchdog_interval_; }

    void ready(const std::string& status) const;
    void status(const std::string& status) const;
    void watchdog() const;
    void stopping(const std::string& status) const;

  private:
    void send(const std::string& state) const;
    bool active_ = false;
    mutable bool warned_ = false;  // a failing socket is reported once, not at every feed
    std::chrono::microseconds watchdog_interval_{0};
};

// Feeds the service manager's watchdog while the runner is healthy (service_health.hpp), from the main loop:
// a main loop that hangs stops feeding it by itself.
class WatchdogFeeder {
  public:
    // `running`: the status to show again when the runner is healthy after a spell of ill health.
    WatchdogFeeder(const ServiceNotifier& notifier, std::string running);

    // How long the main loop may wait between two ticks.
    std::chrono::microseconds tick() const;
    // One tick of the main loop: judges the runner's health and feeds the watchdog when it is healthy.
    void on_tick();

  private:
    const ServiceNotifier& notifier_;
    std::string running_;
    AuditStallClock audit_stall_;
    std::optional<std::string> unhealthy_;  // why the runner is unhealthy; empty while it is healthy
};

}  // namespace zarn::runner
