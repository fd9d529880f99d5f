#include "server.hpp"

#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "http_session.hpp"
#include "log.hpp"

namespace isapi_sim {

namespace {

boost::asio::ip::tcp::endpoint listen_endpoint(const Options& options) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(options.bind, ec);
    if (ec) throw std::runtime_error("--bind needs an IP address, not '" + options.bind + "'");
    return {address, options.port};
}

std::optional<Timeline> load_timeline(const Options& options) {
    if (!options.replay_file.empty()) return load_replay(options.replay_file, options.speed);
    if (!options.script_file.empty()) return load_script(options.script_file, options.speed);
    return std::nullopt;
}

}  // namespace

Server::Server(Options options)
    : options_(std::move(options)), acceptor_(io_), signals_(io_, SIGINT, SIGTERM), accept_retry_(io_) {
    DeviceFiles files(options_.device_dir);
    std::optional<Timeline> timeline = load_timeline(options_);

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

    DeviceIdentity identity;
    identity.ip_address = endpoint.address().is_unspecified() ? "127.0.0.1" : options_.bind;
    identity.port = acceptor_.local_endpoint().port();
    identity.mac_address = files.mac_address();
    device_ = std::make_unique<SimulatedDevice>(io_, options_, std::move(files), std::move(identity));
    if (timeline) {
        player_ = std::make_unique<TimelinePlayer>(*device_, std::move(*timeline), options_.loop);
        device_->on_stream_opened([this] { player_->start(); });
    }
}

int Server::run() {
    const unsigned port = acceptor_.local_endpoint().port();
    std::printf("listening on port %u\n", port);
    std::fflush(stdout);
    log_line("serving %s on %s:%u (auth: %s, faults: %s)",
             device_->files().built_in() ? "the built-in device" : options_.device_dir.c_str(),
             options_.bind.c_str(), port, device_->auth().enabled() ? "on" : "off",
             describe_faults(device_->faults()).c_str());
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
        std::make_shared<HttpSession>(std::move(socket), *device_)->start();
        accept();
    });
}

void Server::shut_down(int signal_number) {
    log_line("signal %d: shutting down", signal_number);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    if (player_) player_->stop();
    device_->close_all_streams("the simulator is shutting down");
    io_.stop();
}

}  // namespace isapi_sim
