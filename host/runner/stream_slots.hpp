// Long-lived responses (an event stream, a live video websocket) hold a connection for as long as a console
// is open. They are counted apart from ordinary requests, so that open consoles never use up the connections
// that requests need, and limited per client address, so that one client cannot take every stream.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarn::runner {

struct StreamLimits {
    std::size_t total = 256;       // streams open at once
    std::size_t per_address = 16;  // of them from one client address (a console with a dozen video tiles)
};

enum class StreamVerdict { admit, server_full, address_full };

// Whether one more stream may open, given the streams open in all and from its client's address.
constexpr StreamVerdict decide_stream(std::size_t open_total, std::size_t open_from_address,
                                      const StreamLimits& limits) {
    if (open_total >= limits.total) return StreamVerdict::server_full;
    if (open_from_address >= limits.per_address) return StreamVerdict::address_full;
    return StreamVerdict::admit;
}

// The streams open now. A stream holds a slot for as long as it keeps the ticket that open() gave it.
class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
  public:
    class Ticket {
      public:
        Ticket(std::shared_ptr<StreamSlots> slots, std::string address)
            : slots_(std::move(slots)), address_(std::move(address)) {}
        ~Ticket() { slots_->release(address_); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

      private:
        std::shared_ptr<StreamSlots> slots_;
        std::string address_;
    };

    explicit StreamSlots(StreamLimits limits = {}) : limits_(limits) {}

    // A slot for a stream from `address` (the client's IP address, without the port), or the reason there is
    // none (the ticket is then empty).
    StreamVerdict open(const std::string& address, std::unique_ptr<Ticket>& ticket) {
        std::lock_guard lock(mutex_);
        auto& from_address = by_address_[address];
        const StreamVerdict verdict = decide_stream(total_, from_address, limits_);
        if (verdict != StreamVerdict::admit) {
            if (from_address == 0) by_address_.erase(address);
            return verdict;
        }
        ++from_address;
        ++total_;
        ticket = std::make_unique<Ticket>(shared_from_this(), address);
        return verdict;
    }

    std::size_t open_streams() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

  private:
    void release(const std::string& address) {
        std::lock_guard lock(mutex_);
        --total_;
        if (auto it = by_address_.find(address); it != by_address_.end() && --it->second == 0)
            by_address_.erase(it);
    }

    const StreamLimits limits_;
    mutable std::mutex mutex_;  // streams may end on other threads than the server's (a remuxer's)
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> by_address_;
};

}  // namespace zarn::runner
