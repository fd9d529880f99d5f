#include "service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <utility>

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

}  // namespace zarn::runner
