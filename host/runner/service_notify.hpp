// The service manager's notification protocol (readiness, watchdog, stopping, status) through libsystemd.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <string>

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

}  // namespace zarn::runner
