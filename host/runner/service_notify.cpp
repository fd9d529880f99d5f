#include "service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "host_internal.hpp"
#include "zarn/logger.h"

namespace zarn::runner {

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    uint64_t usec = 0;
    // WATCHDOG_PID is checked against our pid: a watchdog meant for a parent is not ours to feed.
    if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog_interval_ = std::chrono::microseconds(usec / 2);
}

void ServiceNotifier::send(const std::string& state) const {
    if (!active_) return;
    if (int rc = sd_notify(0, state.c_str()); rc < 0 && !std::exchange(warned_, true))
        zarn_log(LOG_WARNING, "Cannot notify the service manager: error %d", -rc);
}

void ServiceNotifier::ready(const std::string& status) const {
    send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::status(const std::string& status) const {
    send("STATUS=" + status);
}

void ServiceNotifier::watchdog() const {
    send("WATCHDOG=1");
}

void ServiceNotifier::stopping(const std::string& status) const {
    send("STOPPING=1\nSTATUS=" + status);
}

WatchdogFeeder::WatchdogFeeder(const ServiceNotifier& notifier, std::string running)
    : notifier_(notifier), running_(std::move(running)) {}

std::chrono::microseconds WatchdogFeeder::tick() const {
    const auto interval = notifier_.watchdog_interval();
    return interval.count() > 0 ? std::min<std::chrono::microseconds>(interval, std::chrono::seconds(1))
                                : std::chrono::seconds(1);
}

void WatchdogFeeder::on_tick() {
    if (notifier_.watchdog_interval().count() == 0) return;
    const auto progress = zarn::host::audit_writer_progress();
    auto reason =
        unhealthy_reason(audit_stall_.observe(progress.queued, progress.rounds, HealthClock::now()));
    if (reason != unhealthy_) {
        // Said once when the health changes, not at every tick.
        if (reason) {
            zarn_log(LOG_ERROR, "Unhealthy (%s): the service manager's watchdog is no longer fed",
                     reason->c_str());
            notifier_.status("unhealthy: " + *reason);
        } else {
            zarn_log(LOG_NOTICE, "Healthy again: the service manager's watchdog is fed");
            notifier_.status(running_);
        }
        unhealthy_ = std::move(reason);
    }
    if (!unhealthy_) notifier_.watchdog();
}

}  // namespace zarn::runner
