#include "devices.hpp"

#include <chrono>

#include "zarn/logger.h"

namespace zarn::runner {

namespace {
constexpr int kFirstBackoff = 1;
constexpr int kMaxBackoff = 30;
constexpr auto kHealthyRun = std::chrono::seconds(60);
}  // namespace

Device::Device(DeviceConfig config, zarn_device_interface* iface)
    : config_(std::move(config)), iface_(iface) {
    // Attributes keep the file's order; the chain is built back to front.
    for (auto it = config_.attributes.rbegin(); it != config_.attributes.rend(); ++it) {
        zarn_variable* v = zarn_variable_new(it->first.c_str(), it->second.c_str(), config_.objid.c_str());
        if (!v) continue;
        v->next = attrs_;
        attrs_ = v;
    }
}

Device::~Device() {
    request_stop();
    join();
    zarn_variables_destroy(attrs_);
}

void Device::start() {
    thread_ = std::thread([this] { run(); });
}

void Device::request_stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The state is alive while set: it is cleared under this lock before destroy runs.
    if (state_) iface_->stop(state_);
    cv_.notify_all();
}

void Device::join() {
    if (thread_.joinable()) thread_.join();
}

long long Device::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void Device::deliver(struct zarn_frame*, void* data) {
    auto* self = static_cast<Device*>(data);
    std::lock_guard lock(self->mutex_);
    ++self->delivered_;
}

bool Device::wait_backoff(int seconds) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping_; });
    return !stopping_;
}

void Device::run() {
    int backoff = kFirstBackoff;
    const char* id = config_.objid.c_str();
    const char* kind = iface_->name;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        void* state = nullptr;
        if (iface_->init(attrs_, id, &state) != 0 || !state) {
            zarn_log(LOG_WARNING, "Device '%s' (%s) could not start; next try in %d s", id, kind, backoff);
            if (!wait_backoff(backoff)) return;
            backoff = std::min(backoff * 2, kMaxBackoff);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            // A stop that came before the loop started still reaches it.
            if (stopping_) iface_->stop(state);
        }
        zarn_log(LOG_NOTICE, "Device '%s' (%s) started", id, kind);
        auto started = std::chrono::steady_clock::now();
        int rc = iface_->loop(state, &Device::deliver, this);
        {
            std::lock_guard lock(mutex_);
            state_ = nullptr;
        }
        iface_->destroy(state);
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        if (stopping) {
            zarn_log(LOG_NOTICE, "Device '%s' (%s) stopped", id, kind);
            return;
        }
        if (std::chrono::steady_clock::now() - started >= kHealthyRun) backoff = kFirstBackoff;
        zarn_log(LOG_WARNING, "Device '%s' (%s) loop ended with %d; restarting in %d s", id, kind, rc,
                 backoff);
        if (!wait_backoff(backoff)) return;
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
}

bool DeviceSet::create(const RunnerConfig& config, std::string& error) {
    for (const auto& d : config.devices) {
        zarn_device_interface* iface = zarn_device_interface_find(d.type.c_str());
        if (!iface) {
            error = config.path + ":" + std::to_string(d.line) + ": unknown device type '" + d.type +
                    "' for [" + d.objid + "]";
            devices_.clear();
            return false;
        }
        devices_.push_back(std::make_unique<Device>(d, iface));
    }
    return true;
}

void DeviceSet::start_all() {
    for (auto& d : devices_) d->start();
}

void DeviceSet::stop_all() {
    for (auto& d : devices_) d->request_stop();
    for (auto& d : devices_) d->join();
    devices_.clear();
}

}  // namespace zarn::runner
