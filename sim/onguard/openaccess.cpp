#include "openaccess.hpp"

#include <algorithm>
#include <charconv>

#include "log.hpp"
#include "simulated_server.hpp"
#include "timestamps.hpp"

namespace onguard_sim {

namespace {

struct Context {
    SimulatedServer& server;
    const Request& request;
    const Target& target;
    std::string version;
    Session* session = nullptr;
};

bool needs_application_id(RequestKind kind) {
    return kind != RequestKind::version && kind != RequestKind::directories;
}

bool needs_session(RequestKind kind) {
    return needs_application_id(kind) && kind != RequestKind::authentication;
}

bool is_post(RequestKind kind) {
    return kind == RequestKind::authentication || kind == RequestKind::subscription_create ||
           kind == RequestKind::execute_method;
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string media_type(std::string_view value) {
    std::string type(value.substr(0, value.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

std::string expiration_text(const Sessions& sessions) {
    auto seconds = (now_ms() + sessions.idle_timeout().count()) / 1000;
    return format_timestamp(seconds, UtcOffset{0, false});
}

JsonPtr with_version(JsonPtr object, const std::string& version) {
    json_object_set_new(object.get(), "version", json_string(version.c_str()));
    return object;
}

Reply ok(JsonPtr object, const std::string& version) {
    return json_reply(200, json_text(with_version(std::move(object), version).get()));
}

// page_size (default 20, at most 100) and page_number (default 1); the error reply otherwise.
std::optional<Reply> read_paging(const Query& query, long& size, long& number) {
    size = 20;
    number = 1;
    auto read = [](const std::optional<std::string>& text, long& out) {
        if (!text) return true;
        long value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc{} || end != text->data() + text->size() || value < 1) return false;
        out = value;
        return true;
    };
    if (!read(query_value(query, "page_size"), size)) {
        return error_reply(400, "openaccess.general.invalidpagesize",
                           "page_size must be a whole number above 0.");
    }
    if (!read(query_value(query, "page_number"), number)) {
        return error_reply(400, "openaccess.general.invalidpagenumber",
                           "page_number must be a whole number above 0.");
    }
    size = std::min(size, 100L);
    return std::nullopt;
}

// -1, 0 or 1 for two member values (absent ones first, numbers by value, texts without case).
int compare_values(const json_t* a, const json_t* b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    if (json_is_number(a) && json_is_number(b)) {
        double x = json_number_value(a);
        double y = json_number_value(b);
        return (x > y) - (x < y);
    }
    if (json_is_string(a) && json_is_string(b)) {
        std::string x = json_string_value(a);
        std::string y = json_string_value(b);
        for (char& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return (x > y) - (x < y);
    }
    return static_cast<int>(json_typeof(a)) - static_cast<int>(json_typeof(b));
}

struct OrderBy {
    std::string property;
    bool descending = false;
};

// "Name", "Name asc" or "Name desc"; the error reply when it names something unknown.
std::optional<Reply> read_order(const Query& query, const std::vector<std::string>* known,
                                std::optional<OrderBy>& out) {
    auto text = query_value(query, "order_by");
    if (!text || text->empty()) return std::nullopt;
    OrderBy order;
    auto space = text->find(' ');
    order.property = text->substr(0, space);
    if (space != std::string::npos) {
        std::string direction = text->substr(space + 1);
        if (iequals(direction, "desc")) {
            order.descending = true;
        } else if (!iequals(direction, "asc")) {
            return error_reply(400, "openaccess.general.invalidorderby",
                               "order_by takes a property and asc or desc.");
        }
    }
    if (known && std::none_of(known->begin(), known->end(),
                              [&](const std::string& p) { return iequals(p, order.property); })) {
        return error_reply(400, "openaccess.general.invalidorderby",
                           "order_by names an unknown property: " + order.property);
    }
    out = order;
    return std::nullopt;
}

std::optional<Reply> read_filter(const Query& query, const std::vector<std::string>* known,
                                 std::shared_ptr<const Filter>& out) {
    auto text = query_value(query, "filter");
    if (!text || text->empty()) return std::nullopt;
    std::string why;
    out = Filter::parse(*text, why);
    if (!out) return error_reply(400, "openaccess.general.invalidfilter", "The filter is not valid: " + why);
    if (known) {
        for (const auto& property : out->properties()) {
            if (std::none_of(known->begin(), known->end(),
                             [&](const std::string& p) { return iequals(p, property); })) {
                return error_reply(400, "openaccess.general.invalidfilter",
                                   "The filter names an unknown property: " + property);
            }
        }
    }
    return std::nullopt;
}

JsonPtr page_object(long size, long number, std::size_t total, std::size_t count) {
    JsonPtr object = json_own(json_object());
    long pages =
        static_cast<long>((total + static_cast<std::size_t>(size) - 1) / static_cast<std::size_t>(size));
    json_object_set_new(object.get(), "page_number", json_integer(number));
    json_object_set_new(object.get(), "page_size", json_integer(size));
    json_object_set_new(object.get(), "total_pages", json_integer(pages));
    json_object_set_new(object.get(), "total_items", json_integer(static_cast<json_int_t>(total)));
    json_object_set_new(object.get(), "count", json_integer(static_cast<json_int_t>(count)));
    return object;
}

// The slice of `items` that a page shows.
std::pair<std::size_t, std::size_t> page_range(std::size_t total, long size, long number) {
    std::size_t first = static_cast<std::size_t>(number - 1) * static_cast<std::size_t>(size);
    if (number > 0 && first / static_cast<std::size_t>(size) != static_cast<std::size_t>(number - 1))
        first = total;
    first = std::min(first, total);
    return {first, std::min(total, first + static_cast<std::size_t>(size))};
}

Reply version(Context& c) {
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "product_name", json_string("OnGuard"));
    json_object_set_new(object.get(), "product_version",
                        json_string(c.server.options().product_version.c_str()));
    json_object_set_new(object.get(), "version", json_string(c.server.options().api_version.c_str()));
    return json_reply(200, json_text(object.get()));
}

Reply directories(Context& c) {
    const auto& list = c.server.options().directories;
    JsonPtr object =
        page_object(static_cast<long>(std::max<std::size_t>(list.size(), 1)), 1, list.size(), list.size());
    json_t* items = json_array();
    for (const auto& directory : list) {
        json_t* map = json_object();
        json_object_set_new(map, "ID", json_string(directory.id.c_str()));
        json_object_set_new(map, "Name", json_string(directory.name.c_str()));
        json_object_set_new(map, "Type", json_integer(directory.id == "id-1" ? 0 : 1));
        json_array_append_new(items, json_pack("{s:o}", "property_value_map", map));
    }
    json_object_set_new(object.get(), "item_list", items);
    json_object_set_new(object.get(), "type_name", json_string("Lnl_Directory"));
    return ok(std::move(object), c.version);
}

Reply authentication(Context& c, const json_t* body) {
    auto directory = json_string_member(body, "directory_id");
    auto oidc = json_string_member(body, "oidc_token");
    const Options& options = c.server.options();
    std::string user;
    if (json_object_get(body, "oidc_token")) {
        if (c.version != "2.0") {
            return error_reply(400, "openaccess.authentication.oidcnotsupported",
                               "Logging in with an OIDC token needs version 2.0.");
        }
        if (!oidc || !directory) {
            return error_reply(400, "openaccess.authentication.missingdata",
                               "oidc_token and directory_id are required.");
        }
        if (!c.server.directory_known(*directory) ||
            std::find(options.oidc_tokens.begin(), options.oidc_tokens.end(), *oidc) ==
                options.oidc_tokens.end()) {
            return error_reply(401, "openaccess.authentication.invalidtoken",
                               "The OIDC token was not accepted.");
        }
        user = "oidc";
    } else {
        auto name = json_string_member(body, "user_name");
        auto password = json_string_member(body, "password");
        if (!name || !password || !directory) {
            return error_reply(400, "openaccess.authentication.missingdata",
                               "user_name, password and directory_id are required.");
        }
        if (!c.server.directory_known(*directory) || *name != options.user || *password != options.password) {
            return error_reply(401, "openaccess.authentication.invalidcredentials",
                               "The user name, password or directory is not correct.");
        }
        user = *name;
    }
    const Session& session = c.server.sessions().create(user, *directory, c.version);
    log_line("log-in of %s in %s: session %s", user.c_str(), directory->c_str(), session.token.c_str());
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "session_token", json_string(session.token.c_str()));
    json_object_set_new(object.get(), "token_expiration_time",
                        json_string(expiration_text(c.server.sessions()).c_str()));
    if (!options.login_warning.empty()) {
        json_object_set_new(object.get(), "warning", json_string(options.login_warning.c_str()));
    }
    return ok(std::move(object), c.version);
}

Reply session(Context& c) {
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "user_name", json_string(c.session->user.c_str()));
    json_object_set_new(object.get(), "directory_id", json_string(c.session->directory.c_str()));
    json_object_set_new(object.get(), "token_expiration_time",
                        json_string(expiration_text(c.server.sessions()).c_str()));
    return ok(std::move(object), c.version);
}

Reply logout(Context& c) {
    c.server.sessions().remove(c.session->token);
    return ok(json_own(json_object()), c.version);
}

void sort_items(std::vector<const json_t*>& items, const std::optional<OrderBy>& order) {
    if (!order) return;
    std::stable_sort(items.begin(), items.end(), [&](const json_t* a, const json_t* b) {
        int result = compare_values(member_ignoring_case(a, order->property),
                                    member_ignoring_case(b, order->property));
        return order->descending ? result > 0 : result < 0;
    });
}

Reply instances(Context& c) {
    auto type_name = query_value(c.target.query, "type_name");
    if (!type_name || type_name->empty()) {
        return error_reply(400, "openaccess.instances.missingtypename", "type_name is required.");
    }
    const CatalogueKind* kind = find_kind(*type_name);
    if (!kind || !iequals(*type_name, kind->type_name)) {
        return error_reply(400, "openaccess.instances.invalidtypename", "Unknown type_name: " + *type_name);
    }
    long size = 0;
    long number = 0;
    if (auto bad = read_paging(c.target.query, size, number)) return *bad;
    const auto known = c.server.catalogue().known_properties(*kind);
    std::shared_ptr<const Filter> filter;
    if (auto bad = read_filter(c.target.query, &known, filter)) return *bad;
    std::optional<OrderBy> order;
    if (auto bad = read_order(c.target.query, &known, order)) return *bad;

    std::vector<const json_t*> matching;
    for (const auto& item : c.server.catalogue().items(*kind)) {
        if (!filter || filter->matches(item.get())) matching.push_back(item.get());
    }
    sort_items(matching, order);
    auto [first, last] = page_range(matching.size(), size, number);
    JsonPtr object = page_object(size, number, matching.size(), last - first);
    json_t* list = json_array();
    for (std::size_t i = first; i < last; ++i) {
        json_array_append_new(list, json_pack("{s:O}", "property_value_map", matching[i]));
    }
    json_object_set_new(object.get(), "item_list", list);
    json_object_set_new(object.get(), "type_name", json_string(kind->type_name));
    return ok(std::move(object), c.version);
}

Reply logged_events(Context& c) {
    long size = 0;
    long number = 0;
    if (auto bad = read_paging(c.target.query, size, number)) return *bad;
    std::shared_ptr<const Filter> filter;
    if (auto bad = read_filter(c.target.query, nullptr, filter)) return *bad;
    std::optional<OrderBy> order;
    if (auto bad = read_order(c.target.query, nullptr, order)) return *bad;

    struct Entry {
        JsonPtr json;
        std::int64_t time_ms;
    };
    std::vector<Entry> matching;
    for (const auto& event : c.server.event_log().events()) {
        JsonPtr json = logged_json(event, c.server.options().utc_offset);
        if (!filter || filter->matches(json.get())) matching.push_back({std::move(json), event.time_ms});
    }
    if (order) {
        // Times are compared as instants, whatever offset their texts carry.
        const bool by_time = iequals(order->property, "timestamp");
        std::stable_sort(matching.begin(), matching.end(), [&](const Entry& a, const Entry& b) {
            int result = by_time ? (a.time_ms > b.time_ms) - (a.time_ms < b.time_ms)
                                 : compare_values(member_ignoring_case(a.json.get(), order->property),
                                                  member_ignoring_case(b.json.get(), order->property));
            return order->descending ? result > 0 : result < 0;
        });
    }
    auto [first, last] = page_range(matching.size(), size, number);
    JsonPtr object = page_object(size, number, matching.size(), last - first);
    json_t* list = json_array();
    for (std::size_t i = first; i < last; ++i) json_array_append(list, matching[i].json.get());
    json_object_set_new(object.get(), "item_list", list);
    return ok(std::move(object), c.version);
}

Reply subscription_create(Context& c, const json_t* body) {
    auto filter_text = json_string_member(body, "filter");
    if (!filter_text)
        return error_reply(400, "openaccess.eventsubscription.missingfilter", "filter is required.");
    const json_t* durable = json_object_get(body, "is_durable");
    if (durable && !json_is_boolean(durable)) {
        return error_reply(400, "openaccess.eventsubscription.invaliddurable",
                           "is_durable must be true or false.");
    }
    std::string why;
    auto filter = Filter::parse(*filter_text, why);
    if (!filter)
        return error_reply(400, "openaccess.general.invalidfilter", "The filter is not valid: " + why);
    Subscription& subscription =
        c.server.subscriptions().create(filter, json_is_true(durable), c.session->token);
    log_line("subscription %d made: %s", subscription.id, filter_text->c_str());
    return ok(subscription_json(subscription), c.version);
}

Reply subscription_get(Context& c) {
    if (c.target.item.empty()) {
        auto& all = c.server.subscriptions().all();
        JsonPtr object =
            page_object(static_cast<long>(std::max<std::size_t>(all.size(), 1)), 1, all.size(), all.size());
        json_t* list = json_array();
        for (const auto& [id, subscription] : all)
            json_array_append_new(list, subscription_json(subscription).release());
        json_object_set_new(object.get(), "item_list", list);
        return ok(std::move(object), c.version);
    }
    int id = 0;
    auto [end, ec] = std::from_chars(c.target.item.data(), c.target.item.data() + c.target.item.size(), id);
    Subscription* subscription = ec == std::errc{} && end == c.target.item.data() + c.target.item.size()
                                     ? c.server.subscriptions().find(id)
                                     : nullptr;
    if (!subscription) {
        return error_reply(404, "openaccess.eventsubscription.notfound",
                           "No event subscription " + c.target.item + ".");
    }
    return ok(subscription_json(*subscription), c.version);
}

Reply subscription_delete(Context& c) {
    int id = 0;
    auto [end, ec] = std::from_chars(c.target.item.data(), c.target.item.data() + c.target.item.size(), id);
    if (ec != std::errc{} || end != c.target.item.data() + c.target.item.size() ||
        !c.server.subscriptions().remove(id)) {
        return error_reply(404, "openaccess.eventsubscription.notfound",
                           "No event subscription " + c.target.item + ".");
    }
    log_line("subscription %d deleted", id);
    return ok(json_own(json_object()), c.version);
}

Reply execute_method(Context& c, const json_t* body) {
    auto type_name = json_string_member(body, "type_name");
    auto method = json_string_member(body, "method_name");
    if (!type_name || !iequals(*type_name, "Lnl_IncomingEvent")) {
        return error_reply(400, "openaccess.executemethod.invalidtypename",
                           "type_name must be Lnl_IncomingEvent.");
    }
    if (!method || !iequals(*method, "AcknowledgeAlarm")) {
        return error_reply(400, "openaccess.executemethod.methodnotfound",
                           "Unknown method of Lnl_IncomingEvent: " + method.value_or(""));
    }
    const json_t* in = json_object_get(body, "in_parameter_value_map");
    if (!json_is_object(in)) {
        return error_reply(400, "openaccess.executemethod.missingparameters",
                           "in_parameter_value_map is required.");
    }
    for (const char* name : {"SerialNumber", "PanelID", "AlarmID", "AckStatus"}) {
        if (!json_is_integer(json_object_get(in, name))) {
            return error_reply(400, "openaccess.executemethod.invalidparameter",
                               std::string(name) + " must be an integer.");
        }
    }
    auto alarm_time = json_string_member(in, "AlarmTime");
    auto alarm_ms = alarm_time ? parse_timestamp_ms(*alarm_time) : std::nullopt;
    if (!alarm_ms) {
        return error_reply(400, "openaccess.executemethod.invalidparameter",
                           "AlarmTime must be a time text.");
    }
    const json_t* notes = json_object_get(in, "AckNotes");
    if (notes && !json_is_string(notes)) {
        return error_reply(400, "openaccess.executemethod.invalidparameter", "AckNotes must be a text.");
    }
    const int serial = static_cast<int>(*json_integer_member(in, "SerialNumber"));
    const long long panel = *json_integer_member(in, "PanelID");
    const int status = static_cast<int>(*json_integer_member(in, "AckStatus"));

    bool known = false;
    for (auto& event : c.server.event_log().events()) {
        if (event.serial_number == serial &&
            json_integer_member(event.members.get(), "controller_id") == panel) {
            event.ack_status = status;
            known = true;
        }
    }
    JsonPtr record = json_own(json_object());
    json_object_set_new(record.get(), "serial_number", json_integer(serial));
    json_object_set_new(record.get(), "panel_id", json_integer(panel));
    json_object_set_new(record.get(), "alarm_id", json_integer(*json_integer_member(in, "AlarmID")));
    json_object_set_new(record.get(), "alarm_time", json_string(alarm_time->c_str()));
    json_object_set_new(record.get(), "alarm_time_ms", json_integer(*alarm_ms));
    json_object_set_new(record.get(), "ack_status", json_integer(status));
    if (auto current = json_integer_member(in, "CurrentAckStatus")) {
        json_object_set_new(record.get(), "current_ack_status", json_integer(*current));
    }
    if (notes) json_object_set(record.get(), "ack_notes", const_cast<json_t*>(notes));
    json_object_set_new(record.get(), "user", json_string(c.session->user.c_str()));
    json_object_set_new(record.get(), "known_event", json_boolean(known));
    json_object_set_new(record.get(), "received_ms", json_integer(now_ms()));
    json_object_set_new(record.get(), "body", json_deep_copy(body));
    c.server.acknowledgements().push_back(std::move(record));

    JsonPtr history = json_own(json_object());
    json_object_set_new(history.get(), "SerialNumber", json_integer(serial));
    json_object_set_new(history.get(), "AckStatus", json_integer(status));
    json_object_set_new(history.get(), "AckNote", json_string(notes ? json_string_value(notes) : ""));
    json_object_set_new(history.get(), "AckTimeUTC",
                        json_string(format_timestamp(now_ms() / 1000, UtcOffset{0, true}).c_str()));
    json_object_set_new(history.get(), "PanelID", json_integer(panel));
    json_object_set_new(history.get(), "AlarmID", json_integer(*json_integer_member(in, "AlarmID")));
    c.server.catalogue().add(*find_kind("ack_history"), history.get());
    log_line("AcknowledgeAlarm of serial number %d on panel %lld (status %d)", serial, panel, status);

    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "type_name", json_string("Lnl_IncomingEvent"));
    json_object_set_new(object.get(), "method_name", json_string("AcknowledgeAlarm"));
    json_object_set_new(object.get(), "property_value_map", json_object());
    json_object_set_new(object.get(), "out_parameter_value_map", json_object());
    return ok(std::move(object), c.version);
}

}  // namespace

Reply answer_openaccess(SimulatedServer& server, RequestKind kind, const Request& request,
                        const Target& target) {
    Context c{server, request, target, {}, nullptr};
    auto asked = query_value(target.query, "version");
    if (!asked || asked->empty()) {
        return error_reply(400, "openaccess.general.missingversion", "The version parameter is required.");
    }
    if ((*asked != "1.0" && *asked != "2.0") || (*asked == "2.0" && server.options().api_version == "1.0")) {
        return error_reply(400, "openaccess.general.unsupportedversion",
                           "Version " + *asked + " is not supported.");
    }
    c.version = *asked;
    if (needs_application_id(kind)) {
        std::string_view id = header(request, "Application-Id");
        if (id.empty())
            return error_reply(400, "openaccess.general.missingapplicationid",
                               "The Application-Id header is required.");
        if (!server.application_id_accepted(std::string(id))) {
            return error_reply(403, "openaccess.general.invalidapplicationid",
                               "The application is not licensed for OpenAccess.");
        }
    }
    if (needs_session(kind)) {
        std::string token(header(request, "Session-Token"));
        if (token.empty())
            return error_reply(401, "openaccess.general.missingsessiontoken",
                               "The Session-Token header is required.");
        c.session = server.sessions().use(token);
        if (!c.session) {
            return error_reply(401, "openaccess.general.invalidsessiontoken",
                               "The session token is invalid or has expired.");
        }
    }
    JsonPtr body;
    if (is_post(kind)) {
        if (media_type(header(request, "Content-Type")) != kJson) {
            return error_reply(415, "openaccess.general.unsupportedmediatype",
                               "The body must be application/json.");
        }
        body = json_parse(request.body());
        if (!json_is_object(body.get())) {
            return error_reply(400, "openaccess.general.invalidjson", "The body is not a valid JSON object.");
        }
    }
    switch (kind) {
        case RequestKind::version:
            return version(c);
        case RequestKind::directories:
            return directories(c);
        case RequestKind::authentication:
            return authentication(c, body.get());
        case RequestKind::logout:
            return logout(c);
        case RequestKind::session:
            return session(c);
        case RequestKind::instances:
            return instances(c);
        case RequestKind::logged_events:
            return logged_events(c);
        case RequestKind::subscription_create:
            return subscription_create(c, body.get());
        case RequestKind::subscription_get:
            return subscription_get(c);
        case RequestKind::subscription_delete:
            return subscription_delete(c);
        case RequestKind::execute_method:
            return execute_method(c, body.get());
        default:
            return error_reply(404, "openaccess.general.notfound", "No such resource.");
    }
}

}  // namespace onguard_sim
