#include "lenel_probe_run.hpp"

#include "lenel_probe.hpp"
#include "lenel_rest.hpp"
#include "lenel_session.hpp"
#include "zarn/cxx/probe_args.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/uri.h"

namespace lenel {

namespace {

constexpr const char* kDeviceKinds[] = {"Lnl_Panel", "Lnl_Reader", "Lnl_AlarmInput", "Lnl_AlarmOutput"};

bool has_address(const GatewaySettings& s) {
    return !s.scheme.empty() && !s.host.empty() && !s.port.empty() && !s.proto_version.empty();
}

// The header list of a catalogue request; nothing without a usable token.
std::optional<std::vector<std::string>> catalogue_headers(const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::nullopt;
    return request_headers(HeaderSet::session_json, token);
}

void append_attribute(zarn_discovery_item* item, const char* name, const std::string& value) {
    zarn_variable_append(item->vars, _zarn_variable_new(name, value.c_str(), "", ZARN_POS));
}

}  // namespace

Result<std::string> get_devices(RestClient& rest, const GatewaySettings& s,
                                const std::optional<std::string>& token) {
    using R = Result<std::string>;
    auto headers = catalogue_headers(token);
    if (s.proto_version.empty() || !headers) return R::fail("Version or Session token is invalid");
    const FetchFn fetch = rest.fetcher(*headers);
    ArrayText out;
    for (const char* kind : kDeviceKinds) {
        if (!has_address(s)) return R::fail("Version/Scheme/Host/Port is invalid");
        std::string error;
        const bool read = read_listing(
            instances_url(s, kind), "Could not get devices by name information. Response code: %ld", true,
            fetch, [&](const Page& page, std::string& why) { return add_device_items(kind, page, out, why); },
            error);
        if (!read) {
            zarn_log(LOG_ERROR, "Failed to receive '%s' devices\n", kind);
            return R::fail(error);
        }
    }
    std::string devices = out.close();
    zarn_debug(8, "Devices: %s\n", devices.c_str());
    return R::ok(std::move(devices));
}

Result<std::string> get_events(RestClient& rest, const GatewaySettings& s,
                               const std::optional<std::string>& token) {
    using R = Result<std::string>;
    auto headers = catalogue_headers(token);
    if (!has_address(s) || !headers) return R::fail("Session token/Version/Scheme/Host/Port is invalid");
    ArrayText out;
    std::string error;
    if (!read_listing(
            instances_url(s, "Lnl_EventSubtypeDefinition"),
            "Could not get events information. Response code: %ld", false, rest.fetcher(*headers),
            [&](const Page& page, std::string& why) { return add_event_category_items(page, out, why); },
            error))
        return R::fail(error);
    std::string events = out.close();
    zarn_debug(8, "Events: %s\n", events.c_str());
    return R::ok(std::move(events));
}

Result<std::string> get_alarm_ack_history(RestClient& rest, const GatewaySettings& s,
                                          const std::optional<std::string>& token) {
    using R = Result<std::string>;
    auto headers = catalogue_headers(token);
    if (!has_address(s) || !headers || !s.probe_timestamp)
        return R::fail("Session token/Version/Scheme/Host/Port/AckTimestamp is invalid");
    ArrayText out;
    std::string error;
    if (!read_listing(
            ack_history_url(s, *s.probe_timestamp), "Could not get events information. Response code: %ld",
            true, rest.fetcher(*headers),
            [&](const Page& page, std::string& why) { return add_ack_history_items(page, out, why); }, error))
        return R::fail(error);
    std::string history = out.close();
    zarn_debug(8, "Acknowledge: %s\n", history.c_str());
    return R::ok(std::move(history));
}

namespace {

// The requests of "get_devices_and_events"; the first failure ends them.
std::optional<std::string> devices_and_events(RestClient& rest, const ProbeRequest& request,
                                              zarn_discovery_item* item) {
    const GatewaySettings& s = request.settings;
    auto token = log_in(rest, s, request.password ? request.password->c_str() : nullptr, false);
    if (!token) {
        zarn_log(LOG_ERROR, "Error in authentication: %s\n", token.error.c_str());
        return token.error;
    }
    const struct {
        Result<std::string> (*request)(RestClient&, const GatewaySettings&,
                                       const std::optional<std::string>&);
        const char* attribute;
        const char* failure;
    } steps[] = {
        {get_devices, "DEVICES", "Error in getting devices: %s\n"},
        {get_events, "EVENT_CATEGORIES", "Error in getting events: %s\n"},
        {get_alarm_ack_history, "ACK_EVENTS", "Error in getting acknowledge history: %s\n"},
    };
    for (const auto& step : steps) {
        if (step.request == get_alarm_ack_history && !s.probe_timestamp) break;
        auto result = step.request(rest, s, token.value);
        if (!result) {
            zarn_log(LOG_ERROR, step.failure, result.error.c_str());
            return result.error;
        }
        append_attribute(item, step.attribute, *result.value);
    }
    return std::nullopt;
}

// The requests of "get_directories"; the version found is the one the directories are asked with.
std::optional<std::string> directories(RestClient& rest, ProbeRequest& request, zarn_discovery_item* item) {
    auto version = get_version(rest, request.settings, false);
    if (!version) {
        zarn_log(LOG_ERROR, "Error in getting version: %s\n", version.error.c_str());
        return version.error;
    }
    append_attribute(item, "VERSION", *version.value);
    request.settings.proto_version = *version.value;
    auto list = get_directory(rest, request.settings, false);
    if (!list) {
        zarn_log(LOG_ERROR, "Error in getting directories: %s\n", list.error.c_str());
        return list.error;
    }
    append_attribute(item, "DIRECTORIES", *list.value);
    return std::nullopt;
}

}  // namespace

zarn_discovery_item* gateway_probe(zarn_variable* args, char** error) {
    zarn_discovery_item* item = zarn_discovery_item_alloc(nullptr);
    if (!item) return nullptr;
    std::string why;
    auto request = probe_request(args, why);
    std::optional<std::string> failure;
    if (!request) {
        failure = why;
    } else {
        zarn_debug(10, "Received command: %s\n", request->cmd.c_str());
        RestClient rest;
        if (request->cmd == "get_devices_and_events")
            failure = devices_and_events(rest, *request, item);
        else if (request->cmd == "get_directories")
            failure = directories(rest, *request, item);
        else
            failure = "Unknown command";
    }
    if (failure && error) *error = __zarn_strdup(failure->c_str(), ZARN_POS);
    return item;
}

int run_probe_command(int fd, int argc, const char* const* argv) {
    if (argc < 4) return 1;
    const char* url = argv[3];
    zarn_cli(fd, "Probing '%s'. Please wait...\n", url);
    // Any scheme is read, so that a URL of another scheme is named as such.
    Ao2Ref<zarn_uri> uri(zarn_uri_parse_http(url));
    if (!uri) uri.reset(zarn_uri_parse(url));
    if (!uri) {
        zarn_cli(fd, "Wrong url: %s\n", url);
        return 2;
    }
    if (!probe_scheme_ok(zarn_uri_scheme(uri.get()))) {
        zarn_cli(fd, "Wrong scheme: %s\n", url);
        return 2;
    }
    Category args(zarn_category_new("", "", -1));
    if (!args) return 2;
    zarn::cxx::append_argument(args.get(), "scheme", zarn_uri_scheme(uri.get()));
    zarn::cxx::append_argument(args.get(), "host", zarn_uri_host(uri.get()));
    zarn::cxx::append_argument(args.get(), "port", zarn_uri_port(uri.get()));
    for (const auto& [name, value] : probe_word_arguments(argc, argv))
        zarn::cxx::append_argument(args.get(), name.c_str(), value.c_str());

    char* error = nullptr;
    Ao2Ref<zarn_discovery_item> item(gateway_probe(zarn_category_first(args.get()), &error));
    if (error) {
        zarn_cli(fd, "ERROR: '%s'\n", error);
        __zarn_free(error, ZARN_POS);
        return 2;
    }
    if (!item) return 2;
    zarn_cli(fd, "%s", attrs_output(zarn_category_first(item->vars)).c_str());
    return 0;
}

}  // namespace lenel
