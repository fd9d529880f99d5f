// Test support for the host API: entries pushed as the gateway pushes them, and JSON helpers.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "json.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"

namespace zarn::test {

// A reply body that must be JSON: a test failure names the text when it is not.
inline Json expect_json(const std::string& text) {
    Json v = parse_json(text);
    EXPECT_TRUE(v) << "not JSON: " << text;
    return v;
}

// An alarm entry as the gateway makes it: its own id first among the witnesses, then the mapped cameras.
inline void push_alarm(const std::string& objid, const std::string& context,
                       const std::vector<std::string>& cameras) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    zarn_auditentry* e = zarn_auditentry_alloc(objid.c_str(), 6, context.c_str(), &now);
    ASSERT_TRUE(e);
    for (auto [name, value] : {std::pair{"ALARM-ID", "12"}, std::pair{"SERIAL-NUMBER", "4711"},
                               std::pair{"PANEL-ID", "3"}, std::pair{"TIMESTAMP", "1700000000"}})
        zarn_auditentry_add_classifier2(e, name, (std::string("{\"value\":\"") + value + "\"}").c_str());
    for (const auto& camera : cameras) zarn_auditentry_add_witness(e, camera.c_str());
    EXPECT_EQ(zarn_auditlog_push(e), 0);
    ao2_ref(e, -1);
}

// The confirmation the gateway pushes once OnGuard took the acknowledgement.
inline void push_confirmation(const std::string& objid, const std::string& context,
                              const std::vector<std::string>& other_witnesses) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    zarn_auditentry* e = zarn_auditentry_alloc(objid.c_str(), 6, context.c_str(), &now);
    ASSERT_TRUE(e);
    zarn_auditentry_add_classifier2(e, "ACK", "{\"value\":\"1\"}");
    zarn_auditentry_add_classifier2(e, "ACK-CONFIRM", "{\"value\":\"1\"}");
    for (const auto& w : other_witnesses) zarn_auditentry_add_witness(e, w.c_str());
    zarn_auditentry_dump(e);
    EXPECT_EQ(zarn_auditlog_push(e), 0);
    ao2_ref(e, -1);
}

// The contexts of a {"entries":{"entries":[...]}} reply, in order.
inline std::vector<std::string> contexts_of(const json_t* reply) {
    std::vector<std::string> out;
    const json_t* list = json_object_get(json_object_get(reply, "entries"), "entries");
    EXPECT_TRUE(json_is_array(list));
    size_t i;
    json_t* entry;
    json_array_foreach(list, i, entry) out.emplace_back(json_string_value(json_object_get(entry, "context")));
    return out;
}

// Entry `context` of such a reply, or nullptr.
inline const json_t* entry_of(const json_t* reply, const std::string& context) {
    const json_t* list = json_object_get(json_object_get(reply, "entries"), "entries");
    size_t i;
    json_t* entry;
    json_array_foreach(list, i, entry) {
        if (context == json_string_value(json_object_get(entry, "context"))) return entry;
    }
    return nullptr;
}

}  // namespace zarn::test
