#include "devices.hpp"

#include <chrono>
#include <filesystem>

#include "host_internal.hpp"
#include "zarn/logger.h"

namespace zarn::runner {

namespace {

// The plug-in that provides each device type of the system, to name it when it is missing.
struct KnownType {
    const char* type;
    const char* plugin;
};
constexpr KnownType kKnownTypes[] = {
    {"Lenel", "mod_lenelgw"},
    {"URL", "mod_urlcam"},
    {"Hikvision", "mod_hiksensor"},
    {"ONBOARD", "mod_onboardcam"},
};

std::string missing_type_reason(const DeviceConfig& d, const std::string& modules_dir) {
    for (const auto& known : kKnownTypes) {
        if (d.type != known.type) continue;
        for (const auto& m : zarn::host::loaded_modules())
            if (m.name == known.plugin)
                return "device type '" + d.type + "' for [" + d.objid + "] is not offered by the plug-in " +
                       known.plugin + " loaded from '" + modules_dir + "'";
        return "device type '" + d.type + "' for [" + d.objid + "] needs the plug-in " + known.plugin +
               ", which is not in the modules folder '" + modules_dir + "'";
    }
    return "unknown device type '" + d.type + "' for [" + d.objid + "]";
}

// A section name as one folder name: no separators, never "." or "..".
std::string folder_name(const std::string& objid) {
    std::string name = objid;
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name;
}

std::unique_ptr<zarn::recorder::Recorder> make_recorder(const RunnerConfig& config, const DeviceConfig& d,
                                                        const zarn_device_interface& iface) {
    if (iface.type != ZARN_DEVICE_CAMERA || !(d.record < 0 ? config.record : d.record == 1)) return nullptr;
    zarn::recorder::Settings settings;
    settings.dir = (std::filesystem::path(config.data_dir) / "recordings" / folder_name(d.objid)).string();
    settings.keep = config.recordings_keep;
    settings.segment_usec = int64_t{config.recordings_segment_seconds} * 1'000'000;
    settings.min_free = config.recordings_min_free;
    zarn_log(LOG_NOTICE, "Device '%s' records to %s", d.objid.c_str(), settings.dir.c_str());
    return std::make_unique<zarn::recorder::Recorder>(d.objid, std::move(settings));
}

}  // namespace

Device::Device(DeviceConfig config, zarn_device_interface* iface,
               std::unique_ptr<zarn::recorder::Recorder> recorder)
    : config_(std::move(config)), iface_(iface), recorder_(std::move(recorder)) {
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
    if (recorder_) recorder_->start();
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

void Device::deliver(struct zarn_frame* frame, void* data) {
    auto* self = static_cast<Device*>(data);
    {
        std::lock_guard lock(self->mutex_);
        ++self->delivered_;
    }
    // The recorder copies what it needs: the frame goes back to the plug-in untouched.
    if (frame && self->recorder_) self->recorder_->push(frame);
}

bool Device::wait_backoff(int seconds) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, seconds * second_, [&] { return stopping_; });
    return !stopping_;
}

int Device::back_off(int previous, std::chrono::steady_clock::duration ran, int rc, bool started) {
    const int wait = next_backoff(previous, std::chrono::duration<double>(ran) / second_);
    const char* id = config_.objid.c_str();
    if (started)
        zarn_log(LOG_WARNING, "Device '%s' (%s) loop ended with %d; restarting in %d s", id, iface_->name, rc,
                 wait);
    else
        zarn_log(LOG_WARNING, "Device '%s' (%s) could not start; next try in %d s", id, iface_->name, wait);
    return wait_backoff(wait) ? wait : 0;
}

void Device::run() {
    int backoff = 0;  // the last wait; 0 before the first
    const char* id = config_.objid.c_str();
    const char* kind = iface_->name;
    const bool rerun = (iface_->flags & ZARN_DEVICE_FLAG_RERUN) != 0;
    void* state = nullptr;
    auto retire = [&] {
        {
            std::lock_guard lock(mutex_);
            state_ = nullptr;
        }
        iface_->destroy(state);
        state = nullptr;
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (!state) {
            if (iface_->init(attrs_, id, &state) != 0 || !state) {
                state = nullptr;
                if (!(backoff = back_off(backoff, {}, 0, false))) break;
                continue;
            }
            std::lock_guard lock(mutex_);
            state_ = state;
            // A stop that came before the loop started still reaches it.
            if (stopping_) iface_->stop(state);
        }
        zarn_log(LOG_NOTICE, "Device '%s' (%s) started", id, kind);
        const auto started = std::chrono::steady_clock::now();
        const int rc = iface_->loop(state, &Device::deliver, this);
        const auto ran = std::chrono::steady_clock::now() - started;
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        if (stopping) break;
        // Kinds that keep what their state holds across runs get their loop again on the same state.
        if (!rerun) retire();
        if (!(backoff = back_off(backoff, ran, rc, true))) break;
    }
    if (state) retire();
    zarn_log(LOG_NOTICE, "Device '%s' (%s) stopped", id, kind);
}

bool DeviceSet::resolve(const RunnerConfig& config, std::string& error) {
    interfaces_.clear();
    for (const auto& d : config.devices) {
        zarn_device_interface* iface = zarn_device_interface_find(d.type.c_str());
        if (!iface) {
            error = config.path + ":" + std::to_string(d.line) + ": " +
                    missing_type_reason(d, config.modules_dir);
            interfaces_.clear();
            return false;
        }
        interfaces_.push_back(iface);
    }
    return true;
}

void DeviceSet::create(const RunnerConfig& config) {
    for (size_t i = 0; i < interfaces_.size() && i < config.devices.size(); ++i) {
        const DeviceConfig& d = config.devices[i];
        devices_.push_back(
            std::make_unique<Device>(d, interfaces_[i], make_recorder(config, d, *interfaces_[i])));
    }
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
