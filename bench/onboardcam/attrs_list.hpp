// A device's attribute list, as the host hands it to init.
#pragma once

#include <initializer_list>
#include <utility>

#include "zarn/config.h"

namespace bench {

class AttrsList {
  public:
    AttrsList(std::initializer_list<std::pair<const char*, const char*>> attributes) {
        zarn_variable** tail = &head_;
        for (const auto& [name, value] : attributes) {
            *tail = zarn_variable_new(name, value, "");
            tail = &(*tail)->next;
        }
    }
    ~AttrsList() { zarn_variables_destroy(head_); }
    AttrsList(const AttrsList&) = delete;
    AttrsList& operator=(const AttrsList&) = delete;
    zarn_variable* get() const { return head_; }

  private:
    zarn_variable* head_ = nullptr;
};

}  // namespace bench
