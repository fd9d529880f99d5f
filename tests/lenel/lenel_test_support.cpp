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

Attrs::Attrs(std::initializer_list<std::pair<std::string, std::string>> attributes) {
    zarn_variable** tail = &head_;
    for (const auto& [name, value] : attributes) {
        *tail = zarn_variable_new(name.c_str(), value.c_str(), "");
        tail = &(*tail)->next;
    }
}

Attrs::~Attrs() {
    zarn_variables_destroy(head_);
}

LogCapture::LogCapture() {
    zarn_log_set_stderr(0);
    zarn_log_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
    zarn_log_set_sink(nullptr, nullptr);
    zarn_log_set_stderr(1);
}

void LogCapture::sink(int, const char* line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        // "[time] LEVEL[thread] file:line function: message"
        const size_t file = line.find("] ", line.find("] ") + 2);
        const size_t colon = line.find(": ", file == std::string::npos ? 0 : file);
        out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return out;
}

size_t LogCapture::count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

bool LogCapture::logged(std::string text) const {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    for (const auto& message : messages())
        if (message == text) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<lenel::Json>& captured_pushes() {
    static std::vector<lenel::Json> pushes;
    return pushes;
}

int capture_push(zarn_auditentry* entry) {
    captured_pushes().emplace_back(zarn_json_deep_copy(zarn_auditentry_json(entry)));
    return 0;
}

SpoolDir::SpoolDir() {
    char pattern[] = "/tmp/lenel-spool-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    zarn_host_set("spool_dir", path_.c_str());
}

SpoolDir::~SpoolDir() {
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
