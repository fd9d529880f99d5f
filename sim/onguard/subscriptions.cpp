#include "subscriptions.hpp"

namespace onguard_sim {

Subscription& Subscriptions::create(std::shared_ptr<const Filter> filter, bool durable,
                                    std::string session_token) {
    Subscription subscription;
    subscription.id = next_id_++;
    subscription.filter = std::move(filter);
    subscription.durable = durable;
    subscription.session_token = std::move(session_token);
    auto [it, inserted] = subscriptions_.emplace(subscription.id, std::move(subscription));
    return it->second;
}

Subscription* Subscriptions::find(int id) {
    auto it = subscriptions_.find(id);
    return it == subscriptions_.end() ? nullptr : &it->second;
}

bool Subscriptions::remove(int id) {
    return subscriptions_.erase(id) > 0;
}

void Subscriptions::bridge_closed(std::uint64_t bridge) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->second.bridge == bridge) {
            it->second.bridge = 0;
            if (!it->second.durable) {
                it = subscriptions_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

JsonPtr subscription_json(const Subscription& subscription) {
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "id", json_integer(subscription.id));
    json_object_set_new(object.get(), "filter", json_string(subscription.filter->text().c_str()));
    json_object_set_new(object.get(), "is_durable", json_boolean(subscription.durable));
    return object;
}

JsonPtr Subscriptions::to_json() const {
    JsonPtr list = json_own(json_array());
    for (const auto& [id, subscription] : subscriptions_) {
        JsonPtr entry = subscription_json(subscription);
        json_object_set_new(entry.get(), "bridge",
                            json_integer(static_cast<json_int_t>(subscription.bridge)));
        json_object_set_new(entry.get(), "session_token", json_string(subscription.session_token.c_str()));
        json_array_append_new(list.get(), entry.release());
    }
    return list;
}

}  // namespace onguard_sim
