#include "sim_harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sim_test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::size_t append_cb(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string simulator_path(std::string_view program) {
    return std::string(ZARN_BUILD_DIR) + "/bin/" + std::string(program);
}

SimProcess::SimProcess(std::string_view program, std::vector<std::string> args)
    : process_(command(simulator_path(program), args), dir_.path()) {
    // The first line on standard output tells the port.
    const std::string line = zarn::test::OutputLines(process_).next(10s).value_or("");
    if (std::sscanf(line.c_str(), "listening on port %d", &port_) != 1 || port_ <= 0) {
        stop();
        throw std::runtime_error(std::string(program) + " did not report its port; got '" + line +
                                 "', log:\n" + log());
    }
}

SimProcess::~SimProcess() {
    stop();
}

std::string SimProcess::url(std::string_view path, std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int SimProcess::stop() {
    return process_.stop(SIGTERM, 5s);
}

std::string SimProcess::log() const {
    return process_.err();
}

RunResult run_simulator(const std::vector<std::string>& args, std::string_view program) {
    TempDir dir;
    // A refused command line must not serve: one still running at the limit is killed.
    return zarn::test::run(command(simulator_path(program), args), dir.path(), {}, 10s);
}

HttpResult http(const HttpRequest& request) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) return result;
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);  // above the longest /sim/wait a test asks for
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    if (request.user) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user->c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, request.auth ? request.auth : CURLAUTH_ANY);
    }
    // The simulators serve HTTPS with certificates they make themselves.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    const bool has_body = request.method == "POST" || !request.body.empty();
    if (has_body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.content_type.empty()) {
        headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
    } else if (has_body) {
        headers = curl_slist_append(headers, "Content-Type:");  // no form type for an empty POST
    }
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    result.curl_code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) result.content_type = type;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

HttpResult http_get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return http(request);
}

HttpResult http_post(const std::string& url, std::string body, std::string content_type) {
    HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.body = std::move(body);
    request.content_type = std::move(content_type);
    return http(request);
}

HttpResult http_get_as(const std::string& url, const std::string& user, const std::string& password,
                       unsigned long auth) {
    HttpRequest request;
    request.url = url;
    request.user = user;
    request.password = password;
    request.auth = auth;
    return http(request);
}

namespace {

// "NAME=value" entries as the process's environment additions.
std::map<std::string, std::string> environment(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> env;
    for (const auto& entry : entries) {
        const auto equals = entry.find('=');
        env[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    return env;
}

}  // namespace

LineProcess::LineProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env)
    : process_(command(program, args), dir_.path(),
               zarn::test::ProcessOptions{.env = environment(extra_env), .stdin_pipe = true}) {
    if (process_.pid() <= 0) throw std::runtime_error("cannot start " + program + ": " + log());
}

LineProcess::~LineProcess() {
    finish(5s);
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds timeout) {
    return lines_.next(timeout);
}

int LineProcess::finish(std::chrono::milliseconds timeout) {
    process_.close_stdin();
    const int code = process_.wait(timeout);
    if (code < 0) process_.stop(SIGKILL);  // our own child, hung: do not leave it behind
    return code;
}

std::string LineProcess::log() const {
    return process_.err();
}

RawClient::RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

RawClient::~RawClient() {
    close();
}

void RawClient::send(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RawClient::send_stream_request() {
    send("GET /ISAPI/Event/notification/alertStream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
}

bool RawClient::read_until(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done(data_)) {
        if (ended_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        data_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool RawClient::read_to_end(std::chrono::milliseconds timeout) {
    read_until([this](const std::string&) { return ended_; }, timeout);
    return ended_;
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == lower(std::string(name))) return value;
    }
    return std::nullopt;
}

std::optional<ResponseHead> split_response(const std::string& data) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    ResponseHead head;
    std::istringstream lines(data.substr(0, end));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    head.status_line = line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        head.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    head.body = data.substr(end + 4);
    return head;
}

std::vector<Part> parse_parts(std::string_view body, std::string_view boundary) {
    std::vector<Part> parts;
    const std::string delimiter = "--" + std::string(boundary) + "\r\n";
    std::size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        std::size_t header_start = at + delimiter.size();
        std::size_t header_end = body.find("\r\n\r\n", header_start);
        if (header_end == std::string_view::npos) break;
        Part part;
        std::istringstream lines(std::string(body.substr(header_start, header_end - header_start)));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-type") part.content_type = value;
            if (name == "content-length") part.declared_length = std::stoul(value);
        }
        std::size_t data_start = header_end + 4;
        std::size_t available = body.size() - data_start;
        part.complete = available >= part.declared_length;
        part.body = std::string(body.substr(data_start, std::min(available, part.declared_length)));
        parts.push_back(std::move(part));
        if (!parts.back().complete) break;
        at = body.find(delimiter, data_start + parts.back().declared_length);
    }
    return parts;
}

std::size_t complete_parts(const std::string& raw_response, std::string_view boundary) {
    auto head = split_response(raw_response);
    if (!head) return 0;
    auto parts = parse_parts(head->body, boundary);
    return static_cast<std::size_t>(
        std::count_if(parts.begin(), parts.end(), [](const Part& part) { return part.complete; }));
}

std::optional<std::string> element(std::string_view document, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    auto start = document.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = document.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(document.substr(start, end - start));
}

}  // namespace sim_test
