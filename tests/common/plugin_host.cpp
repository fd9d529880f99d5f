#include "plugin_host.hpp"

#include <gtest/gtest.h>

#include "files.hpp"
#include "host_internal.hpp"
#include "process.hpp"
#include "zarn/api.h"
#include "zarn/audit.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace zarn::test {

PluginHost::PluginHost(std::vector<std::string> modules) {
    zarn_host_set("spool_dir", (dir_ / "spool").c_str());
    zarn_host_set("data_dir", dir_.path().c_str());
    EXPECT_EQ(zarn_auditlog_open((dir_ / "audit.db").c_str()), 0);
    for (const auto& name : modules) {
        std::string error;
        EXPECT_TRUE(load(name, error)) << name << ": " << error;
    }
}

PluginHost::~PluginHost() {
    unload_all();
    zarn_auditlog_close();
    zarn_host_set("spool_dir", nullptr);
    zarn_host_set("data_dir", nullptr);
}

bool PluginHost::load(const std::string& module, std::string& error) {
    const bool path = module.find('/') != std::string::npos;
    return zarn::host::load_module_file(path ? module : build_path("modules/" + module + ".so"), error);
}

void PluginHost::unload_all() {
    zarn::host::unload_all_modules();
}

std::vector<PluginRecord> PluginHost::plugins() const {
    std::vector<PluginRecord> out;
    for (const auto& m : zarn::host::loaded_modules())
        out.push_back(
            {m.path, m.name, m.description, m.flags, m.load_priority, m.requirement, m.support_level});
    return out;
}

std::vector<CliCommand> PluginHost::cli_commands() const {
    std::vector<CliCommand> out;
    for (const auto& c : zarn::host::cli_commands()) out.push_back({c.command, c.summary, c.usage});
    return out;
}

zarn_device_interface* PluginHost::device_interface(const char* name) const {
    zarn_device_interface* iface = zarn_device_interface_find(name);
    EXPECT_NE(iface, nullptr) << "no device interface " << name;
    return iface;
}

Json PluginHost::api(int method, const std::string& path, const std::string& body, long* code) const {
    char* reply = nullptr;
    long status = 0;
    zarn_api_call(method, "auditlog-reader", path.c_str(), body.c_str(), &reply, nullptr, &status, 0);
    if (code) *code = status;
    Json value = parse_json(reply ? reply : "");
    if (reply) __zarn_free(reply, __FILE__, __LINE__, __func__);
    return value;
}

std::vector<Json> PluginHost::audit_entries() const {
    zarn_auditlog_flush();
    long code = 0;
    Json reply = api(0, "/api/auditlog-reader/entries", "", &code);
    EXPECT_EQ(code, 200);
    std::vector<Json> out;
    size_t i;
    json_t* entry;
    json_array_foreach(json_object_get(json_object_get(reply.get(), "entries"), "entries"), i, entry) {
        out.emplace_back(json_incref(entry));
    }
    return out;
}

bool PluginHost::wait_for_entries(size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return audit_entries().size() >= n; }, limit);
}

DeviceRun::DeviceRun(zarn_device_interface* iface, const Attrs& attrs, std::string objid)
    : iface_(iface), objid_(std::move(objid)) {
    if (iface_ && iface_->init(attrs.get(), objid_.c_str(), &state_) != 0) state_ = nullptr;
}

DeviceRun::~DeviceRun() {
    stop();
    if (state_) iface_->destroy(state_);
}

void DeviceRun::deliver_frame(struct zarn_frame* frame, void* self) {
    auto* run = static_cast<DeviceRun*>(self);
    if (run->deliver_) run->deliver_(frame);
}

void DeviceRun::start(Deliver deliver) {
    if (!state_ || thread_.joinable()) return;
    deliver_ = std::move(deliver);
    ended_ = false;
    thread_ = std::thread([this] {
        result_ = iface_->loop(state_, &DeviceRun::deliver_frame, this);
        ended_ = true;
    });
}

int DeviceRun::stop() {
    if (thread_.joinable()) {
        iface_->stop(state_);
        thread_.join();
    }
    return result_;
}

}  // namespace zarn::test
