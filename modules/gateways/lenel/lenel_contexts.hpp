// Which OnGuard serial number holds each content context. Two alarms that differ only in their serial (same
// reader, type and second) have the same content; the first serial seen keeps the content's context and any
// other serial gets a context of its own, derived from its serial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace lenel {

class ContextOwners {
  public:
    // Contexts remembered; the oldest goes first. Events of one second arrive together (live, and in a
    // catch-up ordered by time), so only recent contexts can meet a second serial.
    static constexpr size_t kCapacity = 4096;

    // True when `serial` holds the content context of `content` (the hash text): the first serial seen
    // for it, or one seen again.
    bool holds(const std::string& content, int32_t serial);
    size_t size() const noexcept { return owners_.size(); }

  private:
    std::unordered_map<std::string, int32_t> owners_;
    std::deque<std::string> order_;  // insertion order, for eviction
};

}  // namespace lenel
