// Runs configured devices, each on its own thread, with restarts after a back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backoff.hpp"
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
    // Logs the failed start or the ended run, waits, and gives the wait it took; 0 when stopping.
    int back_off(int previous, std::chrono::steady_clock::duration ran, int rc, bool started);
    static void deliver(struct zarn_frame* frame, void* data);

    DeviceConfig config_;
    zarn_device_interface* iface_;
    const std::chrono::milliseconds second_ = backoff_second();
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
    // Finds the plug-in interface of every configured device; touches nothing on disk. Fails (with file:line
    // in `error`) for an unknown device type.
    bool resolve(const RunnerConfig& config, std::string& error);
    // Creates the resolved devices and their recorders (which tidy their folders under the data folder): only
    // once the runner holds the data folder.
    void create(const RunnerConfig& config);
    void start_all();
    void stop_all();  // request stop on all, then join all (each device's destroy runs on its thread)

  private:
    std::vector<zarn_device_interface*> interfaces_;  // resolved, one per configured device, in order
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace zarn::runner
