// What every plug-in's C entry points need at the boundary with the host: exception barriers, registration
// that leaves nothing behind when it fails, the cast from the host's opaque state pointer, the CLI result
// code, and the device flags other host threads write.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>

#include "zarn/cli.h"
#include "zarn/device.h"
#include "zarn/logger.h"

namespace zarn::cxx {

// Runs fn; an exception never crosses into the host: it is logged and `failed` is returned instead.
template <typename R, typename Fn>
R guarded(R failed, const char* where, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "%s: %s", where, e.what());
    } catch (...) {
        zarn_log(LOG_ERROR, "%s: unexpected failure", where);
    }
    return failed;
}

// What a device loop returns when an exception ended it: a failure, as every plug-in reports one.
inline constexpr int kLoopFailed = -1;

// The barrier of a device loop.
template <typename Fn>
int guarded_loop(const char* where, Fn&& fn) noexcept {
    return guarded(kLoopFailed, where, std::forward<Fn>(fn));
}

// The barrier of a callback without a result (stop, destroy).
template <typename Fn>
void guarded_void(const char* where, Fn&& fn) noexcept {
    guarded(0, where, [&] {
        fn();
        return 0;
    });
}

// Registers the device interface, then the CLI entries (when there are any). When a registration fails, what
// was registered before is withdrawn and -1 returned: a plug-in offers all of itself or nothing, and its load
// fails. The host logs why it refused.
inline int register_or_roll_back(zarn_device_interface& iface, std::span<zarn_cli_entry> cli = {},
                                 void* self = nullptr) noexcept {
    if (zarn_device_interface_register(&iface) != 0) return -1;
    if (!cli.empty() && __zarn_cli_register_multiple(cli.data(), static_cast<int>(cli.size()), self) != 0) {
        // The entries that were accepted go as well.
        zarn_cli_unregister_multiple(cli.data(), static_cast<int>(cli.size()));
        zarn_device_interface_unregister(&iface);
        return -1;
    }
    return 0;
}

// The counterpart at unload: the device interface, then the CLI entries.
inline int unregister_all(zarn_device_interface& iface, std::span<zarn_cli_entry> cli = {}) noexcept {
    zarn_device_interface_unregister(&iface);
    if (!cli.empty()) zarn_cli_unregister_multiple(cli.data(), static_cast<int>(cli.size()));
    return 0;
}

// The device state the host hands back to a callback.
template <typename State>
State& state_of(void* state) noexcept {
    return *static_cast<State*>(state);
}

// A CLI handler's result code (0 success, 1 usage, 2 failure) as the pointer-sized value the host reads.
inline char* cli_result(int rc) noexcept {
    return reinterpret_cast<char*>(static_cast<intptr_t>(rc));
}

// The stop flag and the verbose flag of a device state: written by stop and control on other host threads
// while the loop reads them.
struct DeviceFlags {
    std::atomic<int32_t> stop{0};
    std::atomic<int32_t> verbose{0};

    bool stopping() const noexcept { return stop.load(std::memory_order_relaxed) != 0; }
    bool verbose_on() const noexcept { return verbose.load(std::memory_order_relaxed) != 0; }
    void request_stop() noexcept { stop.store(1, std::memory_order_relaxed); }
    // The host's global verbose switch, as a device starts with it (0 or 0x40000000).
    void verbose_from_options() noexcept;
    // Applies a verbose control message (type 1 with an int32_t); other messages are left to the caller.
    // True when the message was a verbose one.
    bool apply_verbose(const zarn_control_msg* msg) noexcept {
        if (!msg || msg->type != ZARN_CONTROL_VERBOSE || !msg->data) return false;
        verbose.store(*static_cast<const int32_t*>(msg->data), std::memory_order_relaxed);
        return true;
    }
};

inline void DeviceFlags::verbose_from_options() noexcept {
    verbose.store(static_cast<int32_t>(zarn_options & ZARN_OPT_FLAG_VERBOSE), std::memory_order_relaxed);
}

}  // namespace zarn::cxx
