/*
 * Shared fixtures for the gateway tests. Audit pushes are collected as deep-copied JSON bodies in
 * one process-wide list. A SpoolDir registers a temporary folder as the host's spool folder while
 * it lives. make_state builds a gateway state whose mapping tables come from the module's own
 * parsers and whose audit push is capture_push. Callers clear captured_pushes before translating
 * and read it afterwards.
 */
#include "lenel_test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lenel_devices.hpp"
#include "lenel_events.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace lenel_test {

std::vector<lenel::Json>& captured_pushes() {
    // A function-local static, shared by every caller in the process and kept until something
    // clears it.
    static std::vector<lenel::Json> pushes;
    return pushes;
}

int capture_push(zarn_auditentry* entry) {
    // The body is deep-copied so the stored copy does not share JSON with the entry; the function
    // always returns 0.
    captured_pushes().emplace_back(zarn_json_deep_copy(zarn_auditentry_json(entry)));
    return 0;
}

SpoolDir::SpoolDir() {
    // mkdtemp fills the XXXXXX in place, so the pattern must be a writable array rather than a
    // literal.
    char pattern[] = "/tmp/lenel-spool-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    zarn_host_set("spool_dir", path_.c_str());
}

SpoolDir::~SpoolDir() {
    // The host setting is cleared before the folder goes; remove_all reports any error through the
    // ignored code instead of throwing from the destructor.
    zarn_host_set("spool_dir", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<lenel_gateway_state> make_state(const char* mapped_devices, const char* subscribed_events,
                                                const std::string& objid) {
    auto state = std::make_unique<lenel_gateway_state>();
    state->settings.objid = objid;
    state->audit_push = capture_push;
    EXPECT_EQ(lenel::fill_events(*state, subscribed_events), 0);
    EXPECT_EQ(lenel::fill_devices(*state, mapped_devices), 0);
    return state;
}

lenel::Json parse(const std::string& text) {
    return lenel::Json(zarn_json_load_string(text.c_str(), 0));
}

std::string classifier_value(const zarn_json* body, const char* name, bool* present) {
    const zarn_json* classifier =
        lenel::member(lenel::member(lenel::member(body, "v2"), "classifiers"), name);
    if (present) *present = classifier != nullptr;
    const char* value = lenel::member_text(classifier, "value");
    return value ? value : "";
}

std::vector<std::string> strings_of(const zarn_json* array) {
    std::vector<std::string> out;
    for (size_t i = 0, n = array ? zarn_json_array_size(array) : 0; i < n; ++i) {
        const char* text = zarn_json_string_get(zarn_json_array_get(array, i));
        out.emplace_back(text ? text : "<not a string>");
    }
    return out;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace lenel_test
