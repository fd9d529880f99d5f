// Picture records recycled through the host's object pool, so that no picture is allocated per frame: the
// capture reads each picture into a pooled packet and describes it with the pooled frame record; the host
// frame that carries the record returns it to the pool when its last reference goes.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/queue.h"

struct zarn_frame;

namespace onboard {

// The pictures a pool's records describe.
struct PictureShape {
    int width = 0;
    int height = 0;
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
};

struct PictureRecord {
    zarn::cxx::AvFrame picture;       // what the encoder gets; planes point into packet
    zarn::cxx::AvPacket packet;       // the picture as read
    zarn_objectpool* pool = nullptr;  // where the record goes back
};

class PicturePool {
  public:
    // A pool named "onboard_pictures_pool" of at most `records` records. Throws std::bad_alloc when the host
    // cannot make it.
    PicturePool(std::size_t records, PictureShape shape);
    ~PicturePool();
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // A free record, waiting at most `timeout` for one to come back; null with the WARNING text set when none
    // is free. A failure other than the time-out (a record that could not be made) waits the time-out
    // before returning, so that a caller retrying at once never spins.
    PictureRecord* take(timeval timeout, std::string& warning);

    // Records made so far (each is made once and then recycled).
    std::size_t created() const noexcept { return created_.load(std::memory_order_relaxed); }
    const PictureShape& shape() const noexcept { return shape_; }

  private:
    static void* pool_create_avframe(void* user_data);
    static void pool_destroy_avframe(void* record);

    PictureShape shape_;
    std::atomic<std::size_t> created_{0};
    zarn_objectpool* pool_ = nullptr;
};

// Drops the picture's bytes (the packet's reference, so that the input can reuse its buffer) and the planes
// that pointed into them; the record itself stays out.
void release_picture(PictureRecord& record) noexcept;
// Drops the picture and its packet and gives the record back to its pool (from any thread).
void give_back(PictureRecord& record) noexcept;

}  // namespace onboard

// The destructor of a host frame carrying a picture record: returns the record to its pool.
extern "C" void zarnframe_custom_destructor(struct zarn_frame* frame, void* record);
