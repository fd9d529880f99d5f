// Which OnGuard serial number holds each content context. Two alarms that differ only in their serial (same
// reader, type and second) have the same content; the first serial seen keeps the content's context and any
// other serial gets a context of its own, derived from its serial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>

namespace lenel {

class ContextOwners {
  public:
    // Contexts remembered; the oldest goes first. Events of one second arrive together (live, and in a
    // catch-up ordered by time), so only recent contexts can meet a second serial.
    static constexpr size_t kCapacity = 4096;

    // True when `serial` holds the content context of the content hash `hash` at `time`: the first serial
    // seen for it, or one seen again.
    bool holds(uint32_t hash, int64_t time, int32_t serial);
    size_t size() const noexcept { return owners_.size(); }

  private:
    struct Key {
        uint32_t hash;
        int64_t time;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            return std::hash<uint64_t>{}((static_cast<uint64_t>(k.time) << 32) ^ k.hash);
        }
    };
    std::unordered_map<Key, int32_t, KeyHash> owners_;
    std::deque<Key> order_;  // insertion order, for eviction
};

}  // namespace lenel
