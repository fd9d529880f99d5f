#include "recorder.hpp"

#include "writer.hpp"
#include "zarn/logger.h"

namespace zarn::recorder {

namespace {

template <typename T>
void copy_slot(const zarn_frame* frame, int slot, T& out) {
    size_t size = 0;
    const auto* data = static_cast<const char*>(zarn_frame_get_data(frame, slot, &size));
    if (data && size > 0) out.assign(data, data + size);
}

}  // namespace

Recorder::Recorder(std::string objid, Settings settings)
    : objid_(std::move(objid)),
      settings_(std::move(settings)),
      writer_(std::make_unique<Writer>(objid_, settings_, counters_)) {}

Recorder::~Recorder() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    writer_->finish();
}

void Recorder::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Recorder::push(const zarn_frame* frame) {
    for (const zarn_frame* f = frame; f; f = zarn_frame_get_next(f)) push_one(f);
}

void Recorder::push_one(const zarn_frame* frame) {
    const int kind = zarn_frame_get_kind(frame);
    if (kind != ZARN_FRAME_VIDEO && kind != ZARN_FRAME_AUDIO) return;
    const bool key = zarn_frame_is_key(frame) != 0;
    const bool video_key = kind == ZARN_FRAME_VIDEO && key;
    size_t payload = 0;
    size_t config = 0;
    size_t analytics = 0;
    zarn_frame_get_data(frame, ZARN_FRAME_SLOT_PAYLOAD, &payload);
    zarn_frame_get_data(frame, ZARN_FRAME_SLOT_CONFIG, &config);
    zarn_frame_get_data(frame, ZARN_FRAME_SLOT_ANALYTICS, &analytics);
    const size_t bytes = payload + config + analytics;
    {
        // Decide under the lock, copy outside it: the writer is never held up by a large copy.
        std::lock_guard lock(mutex_);
        const bool full =
            queue_.size() >= settings_.max_frames || queued_bytes_ + bytes > settings_.max_bytes;
        if (full || (dropping_ && !video_key)) {
            // What follows a dropped frame up to the next key frame could not be decoded.
            dropping_ = true;
            ++counters_.drops;
            return;
        }
        dropping_ = false;
        queued_bytes_ += bytes;  // reserved now, so that two pushes never overrun the bound together
    }
    Item item;
    item.kind = kind;
    item.codec = zarn_frame_get_codec(frame);
    item.pts = zarn_frame_get_pts_usec(frame);
    item.key = key;
    copy_slot(frame, ZARN_FRAME_SLOT_PAYLOAD, item.payload);
    copy_slot(frame, ZARN_FRAME_SLOT_CONFIG, item.config);
    copy_slot(frame, ZARN_FRAME_SLOT_ANALYTICS, item.analytics);
    // A text slot may end with its terminator: the record text stops there.
    if (const auto nul = item.analytics.find('\0'); nul != std::string::npos) item.analytics.resize(nul);
    item.queued = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        queued_bytes_ -= bytes;
        queued_bytes_ += item.bytes();
        queue_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void Recorder::flush() {
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || !thread_.joinable(); });
}

void Recorder::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // On stop, what is queued is still written: the last seconds before a shutdown are kept.
        if (queue_.empty()) break;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= item.bytes();
        busy_ = true;
        lock.unlock();
        try {
            writer_->write(item);
        } catch (const std::exception& e) {
            zarn_log(LOG_ERROR, "Recorder '%s': %s", objid_.c_str(), e.what());
        }
        ++counters_.written;
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_cv_.notify_all();
    }
    idle_cv_.notify_all();
}

}  // namespace zarn::recorder
