#include "options.hpp"

#include <cstdint>
#include <optional>

#include "arg_reader.hpp"

namespace onguard_sim {

namespace {

using sim_common::UsageError;

double parse_seconds(const std::string& option, const std::string& text) {
    auto value = sim_common::parse_number(text);
    if (!value || *value < 0 || *value > 1e7) {
        throw UsageError(option + " needs a number of seconds, not '" + text + "'");
    }
    return *value;
}

int parse_count(const std::string& option, const std::string& text, int high) {
    return static_cast<int>(sim_common::count_option(option, text, static_cast<std::uint64_t>(high)));
}

void parse_into(CommandLine& out, int argc, char** argv) {
    Options& o = out.options;
    sim_common::ArgReader<UsageError> args(argc, argv);
    while (args.next()) {
        const std::string& arg = args.arg();
        auto value = [&] { return args.value(); };
        auto no_value = [&] { args.no_value(); };
        const std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2) : std::string();
        if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--port") {
            o.port = static_cast<unsigned short>(parse_count(arg, value(), 65535));
        } else if (arg == "--bind") {
            o.bind = value();
        } else if (arg == "--https") {
            no_value();
            o.https = true;
        } else if (arg == "--cert") {
            o.cert_file = value();
        } else if (arg == "--key") {
            o.key_file = value();
        } else if (arg == "--user") {
            o.user = value();
        } else if (arg == "--password") {
            o.password = value();
        } else if (arg == "--directory") {
            std::string text = value();
            auto eq = text.find('=');
            Directory directory{text.substr(0, eq), eq == std::string::npos ? text : text.substr(eq + 1)};
            if (directory.id.empty()) throw UsageError("--directory needs an id");
            o.directories.push_back(std::move(directory));
        } else if (arg == "--oidc-token") {
            o.oidc_tokens.push_back(value());
            if (o.oidc_tokens.back().empty()) throw UsageError("--oidc-token must not be empty");
        } else if (arg == "--application-id") {
            o.application_ids.push_back(value());
        } else if (arg == "--api-version") {
            o.api_version = value();
            if (o.api_version != "1.0" && o.api_version != "2.0")
                throw UsageError("--api-version takes 1.0 or 2.0");
        } else if (arg == "--product-version") {
            o.product_version = value();
        } else if (arg == "--login-warning") {
            o.login_warning = value();
        } else if (arg == "--session-timeout") {
            o.session_timeout_seconds = parse_seconds(arg, value());
            if (o.session_timeout_seconds <= 0) throw UsageError("--session-timeout must be above 0");
        } else if (arg == "--keep-alive-timeout") {
            o.keep_alive_timeout_seconds = parse_seconds(arg, value());
        } else if (arg == "--connection-timeout") {
            o.connection_timeout_seconds = parse_seconds(arg, value());
        } else if (arg == "--utc-offset") {
            std::string text = value();
            auto offset = parse_offset(text);
            if (!offset) throw UsageError("--utc-offset takes Z or +hh:mm / -hh:mm, not '" + text + "'");
            offset->fractional = o.utc_offset.fractional;
            o.utc_offset = *offset;
        } else if (arg == "--fractional-seconds") {
            no_value();
            o.utc_offset.fractional = true;
        } else if (arg == "--clock-offset") {
            std::string text = value();
            const bool behind = !text.empty() && text[0] == '-';
            const double seconds = parse_seconds(arg, behind ? text.substr(1) : text);
            o.clock_offset_seconds = behind ? -seconds : seconds;
        } else if (arg == "--catalogue") {
            o.catalogue_file = value();
        } else if (arg == "--panels") {
            o.catalogue_size.panels = parse_count(arg, value(), 10000);
        } else if (arg == "--readers-per-panel") {
            o.catalogue_size.readers_per_panel = parse_count(arg, value(), 1000);
        } else if (arg == "--inputs-per-panel") {
            o.catalogue_size.inputs_per_panel = parse_count(arg, value(), 1000);
        } else if (arg == "--outputs-per-panel") {
            o.catalogue_size.outputs_per_panel = parse_count(arg, value(), 1000);
        } else if (arg == "--event-subtypes") {
            o.catalogue_size.event_subtypes = parse_count(arg, value(), 100000);
        } else if (arg == "--events") {
            o.events_file = value();
        } else if (!name.empty() && is_flag_fault(name)) {
            no_value();
            set_fault(o.faults, name, "1");
        } else if (!name.empty() && is_value_fault(name)) {
            if (auto why = set_fault(o.faults, name, value()); !why.empty()) throw UsageError("--" + why);
        } else {
            throw UsageError("unknown argument '" + arg + "' (see --help)");
        }
    }
    if (out.help) return;
    if (o.cert_file.empty() != o.key_file.empty()) throw UsageError("--cert and --key go together");
    if (!o.cert_file.empty()) o.https = true;
    if (o.directories.empty()) o.directories.push_back({"id-1", "Internal"});
    if (o.application_ids.empty()) o.application_ids.emplace_back(kGatewayApplicationId);
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
    return sim_common::read_command_line<Options>(argc, argv, parse_into);
}

const char* usage_text() {
    return R"(Usage: onguard_sim [OPTIONS]

Simulates an OnGuard server for the access-control gateway: the OpenAccess REST interface
(/api/access/onguard/openaccess/...) and its classic SignalR event bridge over a websocket, on one
port, with switches to misbehave like real servers do.

When the socket listens, one line "listening on port N" goes to standard output. Requests and
bridge traffic are logged to standard error. SIGINT or SIGTERM end the simulator.

Network:
  --port N               TCP port; 0 picks a free one (default 0)
  --bind ADDR            address to listen on (default 127.0.0.1)
  --https                serve HTTPS and WSS with a self-signed certificate made at start
  --cert FILE --key FILE serve HTTPS and WSS with this PEM certificate and key

Log-in and sessions:
  --user U --password P  the one user/password log-in (default opuser / plumstone482)
  --directory ID[=NAME]  a directory (repeatable; default id-1=Internal); log-ins name one
  --oidc-token T         an OIDC token that logs in with protocol version 2.0 (repeatable)
  --application-id ID    an accepted Application-Id header (repeatable; default the gateway's
                         5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5); others get 403
  --api-version V        newest protocol version served, 1.0 or 2.0 (default 2.0); the version
                         reply carries it, and requests with a newer "version" get 400
  --product-version T    product version in the version reply (default 8.0.200.17)
  --login-warning T      log-in replies carry {"warning": T}
  --session-timeout S    a session unused for S seconds expires: 401 on "session" and on every
                         call with its token (default 1800; fractions allowed)

Event bridge (SignalR, hub "Outbound"):
  --keep-alive-timeout S KeepAliveTimeout of negotiate (default 20); "{}" keep-alives go every
                         S/3 seconds; 0: none, and negotiate says null
  --connection-timeout S ConnectionTimeout of negotiate (default 110)

Catalogue and events:
  --catalogue FILE       JSON object of lists of property maps: panels (ID, Name), readers
                         (PanelID, ReaderID, Name), alarm_inputs and alarm_outputs (PanelID,
                         AlarmPanelID, InputID/OutputID, Name), event_subtypes (TypeID,
                         SubtypeID, Description), ack_history (SerialNumber, AckStatus, AckNote,
                         AckTimeUTC); the kinds it names replace the generated ones
  --panels N             generated catalogue: N panels (default 2), each with
  --readers-per-panel N  (default 2), --inputs-per-panel N (default 2) and
  --outputs-per-panel N  (default 1)
  --event-subtypes N     N numbered event subtypes instead of the built-in list of common ones
  --events FILE          JSON list of events (as for POST /sim/event) logged at start
  --utc-offset OFF       offset of the timestamp texts of logged events: +hh:mm, -hh:mm or Z
                         (default +00:00)
  --fractional-seconds   those texts carry milliseconds: "...:ss.fff"
  --clock-offset S       the server's clock runs S seconds ahead of the machine's (negative:
                         behind): the Date header of every reply and the time of events
                         injected without one

Misbehaving (also switchable at run time, see /sim/misbehave; KINDS is "any" or a comma list of
version, directories, authentication, logout, session, instances, logged_events,
subscription_create, subscription_get, subscription_delete, execute_method, negotiate, connect,
start, abort, ping):
  --drop-websocket       cut bridge connections (no close frame) at once and right after opening
  --no-keep-alive        send no "{}" keep-alives
  --error-message T      send {"E": T} on every open bridge and after the init message of every
                         new one, and answer every hub call with it
  --status N             answer with status N and an error body instead (0: off)
  --status-on KINDS      which requests --status hits (default any)
  --content-type T       none (no header), wrong (text/html), charset (application/json;
                         charset=utf-8), plain (application/json) or a literal type
  --content-type-on KINDS
  --delay-ms N           delay answers (and websocket accepts) by N ms
  --delay-on KINDS

OpenAccess requests served (all but version, directories and the event bridge need the
Application-Id header; all but those and authentication need Session-Token; all need
?version=1.0 or 2.0 except the event bridge; POST bodies must be application/json):
  GET    version, directories
  POST   authentication {"user_name","password","directory_id"} or (2.0) {"directory_id",
         "oidc_token"}; DELETE authentication logs out
  GET    session
  GET    instances?type_name=T&filter=F&order_by=P[ desc]&page_size=N&page_number=N
         (T: Lnl_Panel, Lnl_Reader, Lnl_AlarmInput, Lnl_AlarmOutput, Lnl_EventSubtypeDefinition,
         Lnl_AlarmAckHistory; page size default 20, at most 100)
  GET    logged_events?filter=F&order_by=P[ desc]&page_size=N&page_number=N
  POST   event_subscriptions {"filter","is_durable"}; GET event_subscriptions;
         GET and DELETE event_subscriptions/ID (404 when unknown)
  POST   execute_method {"type_name":"Lnl_IncomingEvent","method_name":"AcknowledgeAlarm",
         "in_parameter_value_map":{...}} (400 when the body is not valid JSON)
  eventbridge/negotiate, connect (websocket), reconnect (websocket), start, abort, ping

Control endpoints (/sim/..., no authentication; answers are JSON):
  POST /sim/event        body: an event object or a list of them; members as OnGuard sends them
                         (controller_id, device_id, subdevice_id, event_type, event_subtype,
                         description, must_acknowledge, timestamp (ms or a time text),
                         badge_id, cardholder_first_name, ...; defaults fill the rest, null
                         leaves a member out). "live": false logs it only, as if it happened
                         while the gateway was away; otherwise it is logged and pushed on every
                         bridge with a matching bound subscription.
                         Answer: {"serial_numbers": [...], "pushed": texts sent}
  GET  /sim/events       the logged events as logged_events shows them
  POST /sim/push         the body goes as it is, as one text, to every open bridge
  POST /sim/exception?message=T   OnExceptionRaised on every open bridge
  GET  /sim/acknowledgements      the AcknowledgeAlarm calls received, oldest first
  GET  /sim/requests     the last 1000 OpenAccess and event-bridge requests, oldest first:
                         kind, method, target and header lines as sent; DELETE forgets them
  GET  /sim/catalogue    the catalogue; PUT replaces the kinds the body names
  POST /sim/catalogue?kind=K      appends a property map or a list of them; DELETE clears K
  POST /sim/misbehave?status=500&status-on=instances&...   switches faults by the names above;
                         reset=1 clears all first. Answer and GET: the current faults.
  POST /sim/sessions/expire[?token=T]   ends one session or all of them
  POST /sim/disconnect[?abrupt=1]       closes every bridge (abrupt: without a close frame)
  GET  /sim/status       sessions, subscriptions, bridges, counters per request kind, faults
  GET  /sim/wait?bridges=N&bound=N&acknowledgements=N&events=N&timeout_ms=T
                         answers once open bridges equal N, and bridges with a bound
                         subscription, acknowledgements and logged events reach at least N
                         (each only when given); 200 with the status, or 408 after timeout_ms
)";
}

}  // namespace onguard_sim
