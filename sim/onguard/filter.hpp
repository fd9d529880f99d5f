#pragma once

#include <jansson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace onguard_sim {

// The filter expressions of OpenAccess requests: comparisons of a property with a literal,
// joined with AND, OR, NOT and parentheses, e.g.
//   AckTimeUTC >= "2024-01-01"
//   timestamp >= "2024-05-04T09:00:00+00:00" AND timestamp <= "2024-05-04T10:00:00+00:00"
//   business_event_class eq 'hardware_event'
// Operators: = == != <> < <= > >= and eq ne lt le gt ge like (SQL wildcards % and _). Texts are
// compared without regard to case; two texts that both read as times are compared as instants;
// a property the object lacks matches nothing.
class Filter {
  public:
    struct Node;

    // The parsed filter, or the reason it cannot be parsed in `error`.
    static std::shared_ptr<const Filter> parse(std::string_view text, std::string& error);

    bool matches(const json_t* object) const;
    const std::vector<std::string>& properties() const { return properties_; }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::shared_ptr<const Node> root_;
    std::vector<std::string> properties_;
};

// The member of an object whose name equals `name` without regard to case.
json_t* member_ignoring_case(const json_t* object, std::string_view name);

}  // namespace onguard_sim
