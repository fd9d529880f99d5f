#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace sim_test {

using namespace std::chrono_literals;

// build/bin/<program>: the simulators are isapi_sim and onguard_sim.
std::string simulator_path(std::string_view program = "isapi_sim");
using zarn::test::fixture_path;
using zarn::test::read_file;
using zarn::test::RunResult;
using zarn::test::TempDir;

// A simulator started as a child process; the constructor waits for its port line.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args) : SimProcess("isapi_sim", std::move(args)) {}
    SimProcess(std::string_view program, std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path, std::string_view scheme = "http") const;
    // SIGTERM, then waits; returns the exit code, or -1 when it did not end by itself.
    int stop();
    // What the simulator wrote to standard error so far.
    std::string log() const;

  private:
    TempDir dir_;  // its output files; declared first, so it outlives the process
    zarn::test::Process process_;
    int port_ = 0;
};

// Runs a simulator to its end (for command lines that must be refused, and --help).
RunResult run_simulator(const std::vector<std::string>& args, std::string_view program = "isapi_sim");

// Any program as a child process with a pipe to its standard input and its standard output read line by line
// (standard error goes to a log file): for third-party clients the tests drive.
class LineProcess {
  public:
    // `extra_env` entries ("NAME=value") are added to this process's environment.
    LineProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {});
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // The next line without its end; nothing at end of output or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
    // Closes its standard input and waits for it to end; its exit code, -1 when it had to be killed.
    int finish(std::chrono::milliseconds timeout = 10s);
    std::string log() const;

  private:
    TempDir dir_;
    zarn::test::Process process_;
    zarn::test::OutputLines lines_{process_};
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::string body;
    std::string content_type;
    std::vector<std::string> headers;  // further "Name: value" lines
    std::optional<std::string> user;
    std::string password;
    unsigned long auth = 0;  // CURLAUTH_* mask; 0: CURLAUTH_ANY when a user is given
};

struct HttpResult {
    int curl_code = 0;
    long status = 0;
    std::string content_type;
    std::string headers;  // all header lines of all responses, as received
    std::string body;
};

HttpResult http(const HttpRequest& request);
HttpResult http_get(const std::string& url);
HttpResult http_post(const std::string& url, std::string body = {}, std::string content_type = {});
HttpResult http_get_as(const std::string& url, const std::string& user, const std::string& password,
                       unsigned long auth);

// A plain TCP client for the alert stream, to see the bytes exactly as they are written.
class RawClient {
  public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view data);
    void send_stream_request();
    // Reads until the predicate holds on what has arrived; false on end of stream or time-out.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout = 5s);
    // Reads until the server closes; false on time-out.
    bool read_to_end(std::chrono::milliseconds timeout = 5s);
    const std::string& data() const { return data_; }
    void close();

  private:
    int fd_ = -1;
    bool ended_ = false;
    std::string data_;
};

struct ResponseHead {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;                                          // everything after the blank line
    std::optional<std::string> header(std::string_view name) const;
};

// Nothing until the blank line after the headers has arrived.
std::optional<ResponseHead> split_response(const std::string& data);

struct Part {
    std::string content_type;
    std::size_t declared_length = 0;
    std::string body;
    bool complete = false;  // all declared bytes arrived
};

// The parts of a multipart body that have begun to arrive, in order.
std::vector<Part> parse_parts(std::string_view body, std::string_view boundary);
std::size_t complete_parts(const std::string& raw_response, std::string_view boundary);

// Text of the first <name>...</name> in a document.
std::optional<std::string> element(std::string_view document, std::string_view name);

}  // namespace sim_test
