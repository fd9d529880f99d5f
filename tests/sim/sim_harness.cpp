#include "sim_harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sim_test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// The program path and arguments as posix_spawn wants them; the strings live as long as this.
class Argv {
  public:
    Argv(std::string program, const std::vector<std::string>& args) : strings_{std::move(program)} {
        strings_.insert(strings_.end(), args.begin(), args.end());
        for (auto& text : strings_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    const char* program() const { return strings_.front().c_str(); }
    char** data() { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Waits for a child to end; -1 when it is still running at the deadline.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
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

std::string fixture_path(std::string_view relative) {
    return std::string(ZARN_FIXTURES_DIR) + "/" + std::string(relative);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sim_test.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

SimProcess::SimProcess(std::string_view program, std::vector<std::string> args) {
    char log_template[] = "/tmp/sim_log.XXXXXX";
    int log_fd = mkstemp(log_template);
    if (log_fd < 0) throw std::runtime_error("mkstemp failed");
    log_path_ = log_template;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    Argv argv(simulator_path(program), args);
    int rc = posix_spawn(&pid_, argv.program(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(log_fd);
    if (rc != 0) {
        ::close(out[0]);
        std::remove(log_path_.c_str());
        throw std::runtime_error("cannot start " + simulator_path(program));
    }

    // The first line on standard output tells the port.
    std::string line;
    const auto deadline = Clock::now() + 10s;
    while (line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "listening on port %d", &port_) != 1 || port_ <= 0) {
        stop();
        std::string why =
            std::string(program) + " did not report its port; got '" + line + "', log:\n" + log();
        std::remove(log_path_.c_str());
        throw std::runtime_error(why);
    }
}

SimProcess::~SimProcess() {
    stop();
    std::remove(log_path_.c_str());
}

std::string SimProcess::url(std::string_view path, std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int SimProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int code = wait_exit(pid_, 5s);
    if (code < 0) {
        kill(pid_, SIGKILL);  // our own child, hung: do not leave it behind
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return code;
}

std::string SimProcess::log() const {
    try {
        return read_file(log_path_);
    } catch (const std::exception&) {
        return {};
    }
}

RunResult run_simulator(const std::vector<std::string>& args, std::string_view program) {
    TempDir dir;
    const std::string out_path = dir.path() + "/out";
    const std::string err_path = dir.path() + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Argv argv(simulator_path(program), args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv.program(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (rc != 0) return result;
    result.exit_code = wait_exit(pid, 10s);
    if (result.exit_code < 0) {
        kill(pid, SIGKILL);  // a refused command line must not serve; stop our own child
        waitpid(pid, nullptr, 0);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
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

LineProcess::LineProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env) {
    char log_template[] = "/tmp/sim_client_log.XXXXXX";
    int log_fd = mkstemp(log_template);
    if (log_fd < 0) throw std::runtime_error("mkstemp failed");
    log_path_ = log_template;
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& text : env_strings) env.push_back(text.data());
    env.push_back(nullptr);
    Argv argv(program, args);
    int rc = posix_spawnp(&pid_, argv.program(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(log_fd);
    in_ = in[1];
    out_ = out[0];
    fcntl(in_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFD, FD_CLOEXEC);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

LineProcess::~LineProcess() {
    finish(5s);
    if (out_ >= 0) ::close(out_);
    std::remove(log_path_.c_str());
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

int LineProcess::finish(std::chrono::milliseconds timeout) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ <= 0) return -1;
    int code = wait_exit(pid_, timeout);
    if (code < 0) {
        kill(pid_, SIGKILL);  // our own child, hung: do not leave it behind
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return code;
}

std::string LineProcess::log() const {
    try {
        return read_file(log_path_);
    } catch (const std::exception&) {
        return {};
    }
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
