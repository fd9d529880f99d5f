// UUIDs on libuuid. Time-based UUIDs get strictly increasing timestamps within the process, so that callers
// on several threads (or passing the same time) never receive the same value: a given time is used unless
// this process already handed out that tick or a later one, and then the next free tick is taken.
#include <sys/time.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

struct zarn_uuid {
    uuid_t uu;
};

namespace {

// 100-nanosecond intervals between 15 October 1582 (the version-1 epoch) and 1 January 1970.
constexpr uint64_t gregorian_offset = 0x01B21DD213814000ULL;
constexpr uint64_t timestamp_mask = 0x0FFFFFFFFFFFFFFFULL;

void write_timestamp(uuid_t uu, uint64_t stamp) {
    const auto byte = [stamp](int shift) { return static_cast<unsigned char>((stamp >> shift) & 0xff); };
    uu[0] = byte(24);
    uu[1] = byte(16);
    uu[2] = byte(8);
    uu[3] = byte(0);
    uu[4] = byte(40);
    uu[5] = byte(32);
    uu[6] = static_cast<unsigned char>(0x10 | ((stamp >> 56) & 0x0f));  // version 1
    uu[7] = byte(48);
}

uint64_t timestamp_of(const struct timeval& tv) {
    const uint64_t usec = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    return (usec * 10u + gregorian_offset) & timestamp_mask;
}

class TimeUuidSource {
  public:
    void generate(uuid_t out, const struct timeval* now) {
        std::lock_guard lock(mutex_);
        // libuuid supplies the node and clock sequence once; the timestamp is made unique here, so they
        // need not change. (Asking libuuid every time costs a connection attempt to its daemon per UUID.)
        if (!have_node_) {
            uuid_t first;
            uuid_generate_time(first);
            std::memcpy(node_, first + 8, sizeof node_);
            have_node_ = true;
        }
        struct timeval current;
        if (now == nullptr) {
            gettimeofday(&current, nullptr);
            now = &current;
        }
        uint64_t stamp = timestamp_of(*now);
        if (stamp <= last_) stamp = (last_ + 1) & timestamp_mask;
        last_ = stamp;
        write_timestamp(out, stamp);
        std::memcpy(out + 8, node_, sizeof node_);
    }

  private:
    std::mutex mutex_;  // guards everything below
    uint64_t last_ = 0;
    bool have_node_ = false;
    unsigned char node_[8] = {};  // clock sequence (with the variant bits) and node
};

TimeUuidSource& time_uuid_source() {
    static TimeUuidSource source;
    return source;
}

zarn_uuid* new_uuid() {
    auto* uuid = static_cast<zarn_uuid*>(__zarn_malloc(sizeof(zarn_uuid), ZARN_POS));
    if (uuid == nullptr) zarn_log(LOG_ERROR, "Failed to allocate a UUID\n");
    return uuid;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_uuid* zarn_uuid_generate_time(const struct timeval* now) {
    zarn_uuid* uuid = new_uuid();
    if (uuid != nullptr) time_uuid_source().generate(uuid->uu, now);
    return uuid;
}

ZARN_API struct zarn_uuid* zarn_uuid_generate_random(void) {
    zarn_uuid* uuid = new_uuid();
    if (uuid != nullptr) uuid_generate_random(uuid->uu);
    return uuid;
}

ZARN_API char* zarn_uuid_to_str(const struct zarn_uuid* uuid, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return buf;
    if (uuid == nullptr || size < ZARN_UUID_STR_LEN) {
        // A partial UUID text would look valid to the next reader; hand back an empty one instead.
        buf[0] = '\0';
        return buf;
    }
    uuid_unparse_lower(uuid->uu, buf);
    return buf;
}

ZARN_API struct zarn_uuid* zarn_str_to_uuid(const char* text) {
    if (text == nullptr || std::strlen(text) != ZARN_UUID_STR_LEN - 1) return nullptr;
    uuid_t parsed;
    if (uuid_parse(text, parsed) != 0) return nullptr;
    zarn_uuid* uuid = new_uuid();
    if (uuid != nullptr) std::memcpy(uuid->uu, parsed, sizeof(uuid_t));
    return uuid;
}

}  // extern "C"
