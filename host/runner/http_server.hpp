// The runner's HTTP server for the host API: Boost.Beast on one thread of its own, every request handed to
// libzarn's API dispatch (the same handlers zarn_api_call reaches in process).
#pragma once

#include <memory>
#include <string>

namespace zarn::runner {

// Where to listen: "PORT", ":PORT" (loopback) or "ADDRESS:PORT" (IPv4, "localhost", or "[IPv6]"). Port 0
// takes a free port.
struct ListenAddress {
    std::string address;  // an IP address literal
    unsigned short port = 0;
    bool loopback = true;
};
// False with a reason for text that is none of the forms above.
bool parse_listen(const std::string& text, ListenAddress& out, std::string& error);

// The API token of `api_token`: the text itself, or with "@FILE" the first line of that file (relative to
// the configuration's folder). False with a reason when the file cannot be read or the token is empty or
// holds characters a bearer token cannot.
bool resolve_api_token(const std::string& setting, const std::string& config_dir, std::string& token,
                       std::string& error);

class HttpServer {
  public:
    HttpServer();
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; with a non-empty token every request must carry "Authorization: Bearer
    // TOKEN". Logs the bound address. False with a reason when the address cannot be bound.
    bool start(const ListenAddress& where, const std::string& token, std::string& error);
    // Stops accepting, ends open connections and joins the thread.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::runner
