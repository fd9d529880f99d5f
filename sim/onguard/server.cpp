#include "server.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http_session.hpp"
#include "log.hpp"
#include "tls.hpp"

namespace onguard_sim {

namespace {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

boost::asio::ip::tcp::endpoint listen_endpoint(const Options& options) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(options.bind, ec);
    if (ec) throw std::runtime_error("--bind needs an IP address, not '" + options.bind + "'");
    return {address, options.port};
}

JsonPtr load_json_file(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " " + path);
    std::ostringstream text;
    text << in.rdbuf();
    JsonPtr value = json_parse(text.str());
    if (!value) throw std::runtime_error(std::string("the ") + what + " " + path + " is not JSON");
    return value;
}

Catalogue load_catalogue(const Options& options) {
    Catalogue catalogue = Catalogue::generated(options.catalogue_size);
    if (!options.catalogue_file.empty()) {
        JsonPtr file = load_json_file(options.catalogue_file, "catalogue");
        if (auto why = catalogue.replace(file.get()); !why.empty()) {
            throw std::runtime_error("the catalogue " + options.catalogue_file + ": " + why);
        }
    }
    return catalogue;
}

void load_events(SimulatedServer& server, const std::string& path) {
    JsonPtr list = load_json_file(path, "event list");
    if (!json_is_array(list.get()))
        throw std::runtime_error("the event list " + path + " must be a JSON list");
    std::size_t i = 0;
    json_t* element = nullptr;
    json_array_foreach(list.get(), i, element) {
        OnGuardEvent event;
        if (auto why = make_event(element, server.event_log().next_serial(), server.catalogue(), event);
            !why.empty()) {
            throw std::runtime_error("the event list " + path + ", event " + std::to_string(i) + ": " + why);
        }
        server.take_event(std::move(event), false);
    }
}

std::string peer_of(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    return ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
}

}  // namespace

Server::Server(Options options)
    : options_(std::move(options)), acceptor_(io_), signals_(io_, SIGINT, SIGTERM), accept_retry_(io_) {
    Catalogue catalogue = load_catalogue(options_);
    if (options_.https) tls_.emplace(make_tls_context(options_.cert_file, options_.key_file));
    const auto endpoint = listen_endpoint(options_);
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + options_.bind + ":" + std::to_string(options_.port) +
                                 ": " + ec.message());
    }
    server_ = std::make_unique<SimulatedServer>(io_, options_, std::move(catalogue));
    if (!options_.events_file.empty()) load_events(*server_, options_.events_file);
}

int Server::run() {
    const unsigned port = acceptor_.local_endpoint().port();
    std::printf("listening on port %u\n", port);
    std::fflush(stdout);
    log_line("serving %s on %s:%u (user %s, faults: %s)", options_.https ? "HTTPS" : "HTTP",
             options_.bind.c_str(), port, options_.user.c_str(), describe_faults(server_->faults()).c_str());
    signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) {
        if (!ec) shut_down(signal_number);
    });
    accept();
    io_.run();
    return 0;
}

void Server::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
        if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors, for example: try again shortly instead of spinning.
            log_line("accept failed: %s", ec.message().c_str());
            accept_retry_.expires_after(std::chrono::milliseconds(100));
            accept_retry_.async_wait([this](const boost::system::error_code& wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        std::string peer = peer_of(socket);
        if (!tls_) {
            std::make_shared<HttpSession<boost::beast::tcp_stream>>(
                boost::beast::tcp_stream(std::move(socket)), *server_, std::move(peer))
                ->start();
        } else {
            auto stream = std::make_shared<TlsStream>(boost::beast::tcp_stream(std::move(socket)), *tls_);
            boost::beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
            stream->async_handshake(
                boost::asio::ssl::stream_base::server,
                [this, stream, peer](const boost::system::error_code& handshake_ec) {
                    if (handshake_ec) {
                        log_line("%s: TLS handshake failed: %s", peer.c_str(),
                                 handshake_ec.message().c_str());
                        return;
                    }
                    std::make_shared<HttpSession<TlsStream>>(std::move(*stream), *server_, peer)->start();
                });
        }
        accept();
    });
}

void Server::shut_down(int signal_number) {
    log_line("signal %d: shutting down", signal_number);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    server_->close_all_bridges("the simulator is shutting down", true);
    io_.stop();
}

}  // namespace onguard_sim
