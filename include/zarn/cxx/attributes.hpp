// An owned attribute list (a chain of host variables), built in order: what the runner hands a device's init
// and a probe, made by tests, benchmarks and tools that drive a plug-in themselves.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "zarn/config.h"

namespace zarn::cxx {

class AttributeList {
  public:
    AttributeList() = default;
    AttributeList(std::initializer_list<std::pair<std::string, std::string>> attributes) {
        for (const auto& [name, value] : attributes) set(name, value);
    }
    ~AttributeList() { zarn_variables_destroy(head_); }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    // Appends NAME = value (a name given twice is found by its first entry, as in a configuration section).
    AttributeList& set(const std::string& name, const std::string& value) {
        zarn_variable* v = zarn_variable_new(name.c_str(), value.c_str(), "");
        *tail_ = v;
        tail_ = &v->next;
        return *this;
    }
    zarn_variable* get() const noexcept { return head_; }

  private:
    zarn_variable* head_ = nullptr;
    zarn_variable** tail_ = &head_;
};

}  // namespace zarn::cxx
