#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "filter.hpp"
#include "json.hpp"

namespace onguard_sim {

// An OpenAccess event subscription; events that match its filter go to the bridge connection it
// is bound to (through the hub's ModifySubscription).
struct Subscription {
    int id = 0;
    std::shared_ptr<const Filter> filter;
    bool durable = false;
    std::string session_token;  // the session that made or last bound it
    std::uint64_t bridge = 0;   // the bound bridge connection; 0 when none
};

class Subscriptions {
  public:
    Subscription& create(std::shared_ptr<const Filter> filter, bool durable, std::string session_token);
    Subscription* find(int id);
    bool remove(int id);
    // Unbinds every subscription bound to a bridge that closed; a non-durable one goes with it.
    void bridge_closed(std::uint64_t bridge);
    std::size_t size() const { return subscriptions_.size(); }
    std::map<int, Subscription>& all() { return subscriptions_; }

    JsonPtr to_json() const;

  private:
    std::map<int, Subscription> subscriptions_;
    int next_id_ = 1;
};

// A subscription as the OpenAccess replies show it.
JsonPtr subscription_json(const Subscription& subscription);

}  // namespace onguard_sim
