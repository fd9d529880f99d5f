#include "filter.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "query.hpp"
#include "timestamps.hpp"

namespace onguard_sim {

// Named, not anonymous: Filter::Node holds them.
namespace filter_terms {

enum class Op { eq, ne, lt, le, gt, ge, like };

struct Literal {
    enum class Kind { text, number, boolean, null } kind = Kind::null;
    std::string text;
    // The text read as a timestamp, once: a paged read filters every event for every page.
    std::optional<std::int64_t> time_ms;
    double number = 0;
    bool boolean = false;
};

}  // namespace filter_terms

using filter_terms::Literal;
using filter_terms::Op;

namespace {

struct SyntaxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

struct Filter::Node {
    enum class Kind { all, any, negate, compare } kind = Kind::compare;
    std::vector<std::shared_ptr<const Node>> children;
    std::string property;
    Op op = Op::eq;
    Literal literal;
};

namespace {

using NodePtr = std::shared_ptr<const Filter::Node>;

class Parser {
  public:
    Parser(std::string_view text, std::vector<std::string>& properties)
        : text_(text), properties_(properties) {}

    NodePtr parse() {
        NodePtr root = parse_or();
        skip_space();
        if (at_ < text_.size()) fail("unexpected '" + std::string(text_.substr(at_, 12)) + "'");
        return root;
    }

  private:
    [[noreturn]] void fail(const std::string& why) {
        throw SyntaxError(why + " at offset " + std::to_string(at_));
    }

    void skip_space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }

    // A keyword (AND, OR, NOT) followed by a non-word character.
    bool keyword(std::string_view word) {
        skip_space();
        if (at_ + word.size() > text_.size() || !iequals(text_.substr(at_, word.size()), word)) return false;
        std::size_t end = at_ + word.size();
        if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
            return false;
        at_ = end;
        return true;
    }

    NodePtr parse_or() {
        auto node = std::make_shared<Filter::Node>();
        node->kind = Filter::Node::Kind::any;
        node->children.push_back(parse_and());
        while (keyword("or")) node->children.push_back(parse_and());
        return node->children.size() == 1 ? node->children.front() : node;
    }

    NodePtr parse_and() {
        auto node = std::make_shared<Filter::Node>();
        node->kind = Filter::Node::Kind::all;
        node->children.push_back(parse_unary());
        while (keyword("and")) node->children.push_back(parse_unary());
        return node->children.size() == 1 ? node->children.front() : node;
    }

    NodePtr parse_unary() {
        // Nesting is bounded so that no filter can exhaust the stack.
        if (++depth_ > 64) fail("the filter nests too deeply");
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        if (keyword("not")) {
            auto node = std::make_shared<Filter::Node>();
            node->kind = Filter::Node::Kind::negate;
            node->children.push_back(parse_unary());
            return node;
        }
        skip_space();
        if (at_ < text_.size() && text_[at_] == '(') {
            ++at_;
            NodePtr inner = parse_or();
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ')') fail("missing ')'");
            ++at_;
            return inner;
        }
        return parse_comparison();
    }

    NodePtr parse_comparison() {
        auto node = std::make_shared<Filter::Node>();
        skip_space();
        std::size_t start = at_;
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                      text_[at_] == '_' || text_[at_] == '.'))
            ++at_;
        if (at_ == start) fail("a property name is missing");
        node->property = std::string(text_.substr(start, at_ - start));
        properties_.push_back(node->property);
        node->op = parse_op();
        node->literal = parse_literal();
        return node;
    }

    Op parse_op() {
        skip_space();
        static const std::pair<std::string_view, Op> kSymbols[] = {
            {"==", Op::eq}, {"!=", Op::ne}, {"<>", Op::ne}, {"<=", Op::le},
            {">=", Op::ge}, {"=", Op::eq},  {"<", Op::lt},  {">", Op::gt}};
        for (auto [symbol, op] : kSymbols) {
            if (text_.substr(at_, symbol.size()) == symbol) {
                at_ += symbol.size();
                return op;
            }
        }
        static const std::pair<std::string_view, Op> kWords[] = {
            {"eq", Op::eq}, {"ne", Op::ne}, {"lt", Op::lt},    {"le", Op::le},
            {"gt", Op::gt}, {"ge", Op::ge}, {"like", Op::like}};
        for (auto [word, op] : kWords) {
            if (keyword(word)) return op;
        }
        fail("a comparison operator is missing");
    }

    Literal parse_literal() {
        skip_space();
        Literal literal;
        if (at_ >= text_.size()) fail("a value is missing");
        char quote = text_[at_];
        if (quote == '"' || quote == '\'') {
            ++at_;
            literal.kind = Literal::Kind::text;
            for (;;) {
                if (at_ >= text_.size()) fail("a text is not closed");
                char c = text_[at_++];
                if (c == quote) {
                    // A doubled quote stands for one quote, as in SQL.
                    if (at_ < text_.size() && text_[at_] == quote) {
                        literal.text.push_back(quote);
                        ++at_;
                        continue;
                    }
                    break;
                }
                literal.text.push_back(c);
            }
            literal.time_ms = parse_timestamp_ms(literal.text);
            return literal;
        }
        if (keyword("true") || keyword("false")) {
            literal.kind = Literal::Kind::boolean;
            literal.boolean = iequals(text_.substr(at_ - 4, 4), "true");
            return literal;
        }
        if (keyword("null")) return literal;
        std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                text_[at_] == '+' || text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
            ++at_;
        std::string number(text_.substr(start, at_ - start));
        char* end = nullptr;
        literal.number = number.empty() ? 0 : std::strtod(number.c_str(), &end);
        if (number.empty() || *end != '\0' || !std::isfinite(literal.number))
            fail("a value must be quoted or a number");
        literal.kind = Literal::Kind::number;
        return literal;
    }

    std::string_view text_;
    std::vector<std::string>& properties_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

// SQL LIKE without regard to case, greedy with backtracking to the last "%" only, so a pattern
// full of "%" costs no more than text length times pattern length.
bool like(std::string_view text, std::string_view pattern) {
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '_' || (pattern[p] != '%' && same(pattern[p], text[t])))) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '%') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '%') ++p;
    return p == pattern.size();
}

// -1, 0 or 1; nothing when the two cannot be compared.
std::optional<int> compare(const json_t* value, const Literal& literal) {
    auto sign = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
    switch (literal.kind) {
        case Literal::Kind::null:
            return json_is_null(value) ? std::optional<int>(0) : std::nullopt;
        case Literal::Kind::boolean:
            if (!json_is_boolean(value)) return std::nullopt;
            return sign(json_is_true(value) ? 1 : 0, literal.boolean ? 1 : 0);
        case Literal::Kind::number:
            if (json_is_number(value)) return sign(json_number_value(value), literal.number);
            if (json_is_string(value)) {
                char* end = nullptr;
                double number = std::strtod(json_string_value(value), &end);
                if (end && *end == '\0' && end != json_string_value(value))
                    return sign(number, literal.number);
            }
            return std::nullopt;
        case Literal::Kind::text: {
            std::string text;
            if (json_is_string(value)) {
                text = json_string_value(value);
            } else if (json_is_integer(value)) {
                text = std::to_string(json_integer_value(value));
            } else {
                return std::nullopt;
            }
            auto left = parse_timestamp_ms(text);
            if (left && literal.time_ms) return sign(*left, *literal.time_ms);
            return sign(lower(text), lower(literal.text));
        }
    }
    return std::nullopt;
}

bool evaluate(const Filter::Node& node, const json_t* object) {
    switch (node.kind) {
        case Filter::Node::Kind::all:
            for (const auto& child : node.children) {
                if (!evaluate(*child, object)) return false;
            }
            return true;
        case Filter::Node::Kind::any:
            for (const auto& child : node.children) {
                if (evaluate(*child, object)) return true;
            }
            return false;
        case Filter::Node::Kind::negate:
            return !evaluate(*node.children.front(), object);
        case Filter::Node::Kind::compare:
            break;
    }
    const json_t* value = member_ignoring_case(object, node.property);
    if (!value) return false;
    if (node.op == Op::like) {
        return json_is_string(value) && node.literal.kind == Literal::Kind::text &&
               like(json_string_value(value), node.literal.text);
    }
    auto order = compare(value, node.literal);
    if (!order) return node.op == Op::ne;
    switch (node.op) {
        case Op::eq:
            return *order == 0;
        case Op::ne:
            return *order != 0;
        case Op::lt:
            return *order < 0;
        case Op::le:
            return *order <= 0;
        case Op::gt:
            return *order > 0;
        case Op::ge:
            return *order >= 0;
        case Op::like:
            break;
    }
    return false;
}

}  // namespace

std::shared_ptr<const Filter> Filter::parse(std::string_view text, std::string& error) {
    auto filter = std::make_shared<Filter>();
    filter->text_ = std::string(text);
    try {
        filter->root_ = Parser(text, filter->properties_).parse();
    } catch (const SyntaxError& e) {
        error = e.what();
        return nullptr;
    }
    return filter;
}

bool Filter::matches(const json_t* object) const {
    return root_ && evaluate(*root_, object);
}

json_t* member_ignoring_case(const json_t* object, std::string_view name) {
    if (!json_is_object(object)) return nullptr;
    // Most names are written as the server spells them: a hash look-up finds them without a scan.
    if (json_t* exact = json_object_getn(object, name.data(), name.size())) return exact;
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(const_cast<json_t*>(object), key, value) {
        if (iequals(key, name)) return value;
    }
    return nullptr;
}

}  // namespace onguard_sim
