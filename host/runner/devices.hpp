// Runs configured devices, each on its own thread, with restarts after a back-off.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder.hpp"
#include "runner_config.hpp"
#include "zarn/device.h"

namespace zarn::runner {

class Device {
  public:
    // recorder: the camera's recorder, or null when its frames are not recorded.
    Device(DeviceConfig config, zarn_device_interface* iface,
           std::unique_ptr<zarn::recorder::Recorder> recorder = nullptr);
    ~Device();  // stops and joins
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void start();
    // Asks the loop to end and prevents restarts; returns at once.
    void request_stop();
    void join();

    const std::string& objid() const { return config_.objid; }
    long long delivered() const;

  private:
    void run();
    // Waits for the back-off or a stop request; false when stopping.
    bool wait_backoff(int seconds);
    static void deliver(struct zarn_frame* frame, void* data);

    DeviceConfig config_;
    zarn_device_interface* iface_;
    zarn_variable* attrs_ = nullptr;  // owned; alive for every init..destroy
    std::thread thread_;

    mutable std::mutex mutex_;  // guards state_, stopping_, delivered_
    std::condition_variable cv_;
    void* state_ = nullptr;  // set while loop runs
    bool stopping_ = false;
    long long delivered_ = 0;
    std::unique_ptr<zarn::recorder::Recorder> recorder_;  // outlives the device's thread (joined first)
};

class DeviceSet {
  public:
    // Creates the devices of the configuration. Fails (with file:line in `error`) for an unknown device type.
    bool create(const RunnerConfig& config, std::string& error);
    void start_all();
    void stop_all();  // request stop on all, then join all (each device's destroy runs on its thread)

  private:
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace zarn::runner
