#include "picture_pool.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "zarn/logger.h"

namespace onboard {

namespace {

constexpr const char* kPoolName = "onboard_pictures_pool";

}  // namespace

PicturePool::PicturePool(std::size_t records, PictureShape shape) : shape_(shape) {
    pool_ = zarn_objectpool_create(kPoolName, records, &PicturePool::pool_create_avframe,
                                   &PicturePool::pool_destroy_avframe, 0, this);
    if (!pool_) throw std::bad_alloc();
}

PicturePool::~PicturePool() {
    // Records still held downstream are released when they come back.
    zarn_objectpool_destroy(&pool_);
}

void* PicturePool::pool_create_avframe(void* user_data) {
    auto& self = *static_cast<PicturePool*>(user_data);
    const char* name = av_get_pix_fmt_name(self.shape_.pix_fmt);
    zarn_debug(4, "Allocating [%dx%d] picture (format: %s)", self.shape_.width, self.shape_.height,
               name ? name : "(null)");
    auto* record = new (std::nothrow) PictureRecord{zarn::cxx::AvFrame(av_frame_alloc()),
                                                    zarn::cxx::AvPacket(av_packet_alloc()), self.pool_};
    if (!record) return nullptr;
    if (!record->picture || !record->packet) {
        delete record;
        return nullptr;
    }
    self.created_.fetch_add(1, std::memory_order_relaxed);
    return record;
}

void PicturePool::pool_destroy_avframe(void* record) {
    delete static_cast<PictureRecord*>(record);
}

PictureRecord* PicturePool::take(timeval timeout, std::string& warning) {
    void* record = nullptr;
    if (zarn_objectpool_pop(pool_, &record, timeout) == 0) return static_cast<PictureRecord*>(record);
    const int error = errno;
    warning = std::string("Could not get free frame from pool: ") + std::strerror(error);
    if (error != ETIMEDOUT)
        std::this_thread::sleep_for(std::chrono::seconds(timeout.tv_sec) +
                                    std::chrono::microseconds(timeout.tv_usec));
    return nullptr;
}

void release_picture(PictureRecord& record) noexcept {
    av_packet_unref(record.packet.get());
    // The planes pointed into the packet: nothing of the picture is owned.
    std::memset(record.picture->data, 0, sizeof record.picture->data);
    std::memset(record.picture->linesize, 0, sizeof record.picture->linesize);
}

void give_back(PictureRecord& record) noexcept {
    release_picture(record);
    zarn_objectpool_return(record.pool, &record);
}

}  // namespace onboard

extern "C" void zarnframe_custom_destructor(struct zarn_frame*, void* record) {
    if (record) onboard::give_back(*static_cast<onboard::PictureRecord*>(record));
}
