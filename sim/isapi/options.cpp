#include "options.hpp"

#include <optional>

#include "arg_reader.hpp"

namespace isapi_sim {

namespace {

using sim_common::UsageError;

AuthMode parse_auth(const std::string& text) {
    if (text == "none") return AuthMode::none;
    if (text == "basic") return AuthMode::basic;
    if (text == "digest") return AuthMode::digest;
    if (text == "any") return AuthMode::any;
    throw UsageError("--auth takes basic, digest, any or none, not '" + text + "'");
}

bool is_fault_switch(const std::string& name) {
    for (const auto& entry : fault_switches()) {
        if (name == entry.name) return true;
    }
    return false;
}

void parse_into(CommandLine& out, int argc, char** argv) {
    Options& o = out.options;
    std::optional<std::string> auth;
    bool user_given = false;
    bool password_given = false;
    sim_common::ArgReader<UsageError> args(argc, argv);
    while (args.next()) {
        const std::string& arg = args.arg();
        auto value = [&] { return args.value(); };
        auto no_value = [&] { args.no_value(); };
        if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--port") {
            o.port = sim_common::port_option(arg, value());
        } else if (arg == "--bind") {
            o.bind = value();
        } else if (arg == "--device-dir") {
            o.device_dir = value();
        } else if (arg == "--user") {
            o.user = value();
            user_given = true;
        } else if (arg == "--password") {
            o.password = value();
            password_given = true;
        } else if (arg == "--auth") {
            auth = value();
        } else if (arg == "--heartbeat") {
            o.heartbeat_seconds = sim_common::number_option(arg, value());
            if (o.heartbeat_seconds < 0) throw UsageError("--heartbeat must not be negative");
        } else if (arg == "--replay") {
            o.replay_file = value();
        } else if (arg == "--script") {
            o.script_file = value();
        } else if (arg == "--speed") {
            o.speed = sim_common::number_option(arg, value());
            if (o.speed <= 0) throw UsageError("--speed must be above 0");
        } else if (arg == "--loop") {
            no_value();
            o.loop = true;
        } else if (arg == "--status") {
            if (auto why = set_fault(o.faults, "status", value()); !why.empty()) throw UsageError("--" + why);
        } else if (arg.rfind("--", 0) == 0 && is_fault_switch(arg.substr(2))) {
            no_value();
            set_fault(o.faults, arg.substr(2), "1");
        } else {
            throw UsageError("unknown argument '" + arg + "' (see --help)");
        }
    }
    if (out.help) return;
    if (auth) {
        o.auth = parse_auth(*auth);
    } else {
        o.auth = user_given ? AuthMode::any : AuthMode::none;
    }
    if (o.auth != AuthMode::none && !user_given) throw UsageError("--auth " + *auth + " needs --user");
    if (password_given && !user_given) throw UsageError("--password needs --user");
    if (!o.replay_file.empty() && !o.script_file.empty()) {
        throw UsageError("--replay and --script cannot be used together");
    }
    if (o.loop && o.replay_file.empty() && o.script_file.empty()) {
        throw UsageError("--loop needs --replay or --script");
    }
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
    return sim_common::read_command_line<Options>(argc, argv, parse_into);
}

const char* usage_text() {
    return R"(Usage: isapi_sim [OPTIONS]

Simulates an ISAPI device (camera, recorder or alarm sensor): its alert stream, its identity and
capability documents, with switches to misbehave like real devices do.

When the socket listens, one line "listening on port N" goes to standard output. Requests and
stream events are logged to standard error. SIGINT or SIGTERM end the simulator.

Network and device:
  --port N             TCP port; 0 picks a free one (default 0)
  --bind ADDR          address to listen on (default 127.0.0.1)
  --device-dir DIR     folder with the device's replies: System.deviceInfo.xml,
                       System.capabilities.xml, Event.channels.capabilities.xml,
                       System.IO.capabilities.xml; a missing file is answered with 404.
                       Without it a small built-in camera is served.

Authentication (every /ISAPI path):
  --user U --password P
  --auth MODE          basic, digest (MD5, qop=auth), any (both offered) or none;
                       default: any with --user, none without

Alert stream (GET /ISAPI/Event/notification/alertStream):
  --heartbeat SECONDS  every open stream gets a videoloss/inactive document this often
                       (default 10; fractions allowed; 0 = none)
  --replay FILE.jsonl  replay captured documents: one JSON object a line with the document in
                       "content"; the gap between two documents is taken from a numeric "time"
                       member (seconds) when present, else from the documents' dateTime
  --speed X            time factor for --replay and --script: gaps are divided by X (default 1)
  --script FILE        scripted events, one a line (blank lines and lines starting with # are
                       skipped); DELAY is milliseconds after the previous line:
                         DELAY EVENTTYPE EVENTSTATE [DESCRIPTION...]
                         DELAY @FILE.xml        (a whole document, path relative to the script)
                       e.g.  "0 VMD active Motion alarm", "1500 VMD inactive", "200 @alarm.xml"
  --loop               start the replay or script again after its end
  The replay or script starts when the first stream opens and then runs on its own; its documents
  go to every stream open at that moment.

Misbehaving (also switchable at run time, see /sim/misbehave):
  --stall              send the stream's headers, then nothing
  --close-mid          close the connection in the middle of the next document
  --split              write each part in several pieces cut at random points, with small delays
  --jpeg               an image/jpeg part (tens of KB, binary with zero bytes) after each document
  --malformed          send documents as broken XML
  --status N           answer the alert stream with status N and a short body
  --charset            stream content type "multipart/mixed;boundary=...;charset=..." (no blank)
  --boundary-mismatch  the body uses another boundary than the one in the header
  --http10             answer the alert stream with HTTP/1.0
  --xml-charset        ISAPI documents with content type "application/xml; charset=..."

Control endpoints (no authentication; answers are JSON):
  POST /sim/event?eventType=T&eventState=S&eventDescription=D&channelID=N
                       builds a document and sends it at once on every open stream (state
                       defaults to active, the description to "<type> alarm"). The same members
                       may come as a JSON object body, or a form body; a JSON member "raw", or an
                       XML body (Content-Type application/xml or text/xml), is sent as it is.
                       Answer: {"streams": number of streams that took it}
  POST /sim/misbehave?jpeg=1&status=503&...
                       switches faults by the names above (without "--"); reset=1 clears all
                       first. Answer and GET: the current faults.
  GET  /sim/status     {"streams": open streams, "streams_total", "documents_sent",
                       "documents_broadcast", "pictures_sent", "events_injected", "requests",
                       "auth_failures", "faults": {...}}
  GET  /sim/wait?streams=N&documents=N&streams_total=N&timeout_ms=T
                       answers once open streams equal N, and documents_sent and streams_total
                       reach at least N (each condition only when given); 200 with the status,
                       or 408 after timeout_ms (default 5000)
  POST /sim/disconnect closes every open stream
)";
}

}  // namespace isapi_sim
