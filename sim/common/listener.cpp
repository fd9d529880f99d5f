#include "listener.hpp"

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "log_line.hpp"

namespace sim_common {

namespace {

boost::asio::ip::tcp::endpoint listen_endpoint(const std::string& bind, unsigned short port) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(bind, ec);
    if (ec) throw std::runtime_error("--bind needs an IP address, not '" + bind + "'");
    return {address, port};
}

}  // namespace

Listener::Listener(boost::asio::io_context& io)
    : io_(io), acceptor_(io), signals_(io, SIGINT, SIGTERM), accept_retry_(io) {}

void Listener::listen(const std::string& bind, unsigned short port) {
    const auto endpoint = listen_endpoint(bind, port);
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + bind + ":" + std::to_string(port) + ": " +
                                 ec.message());
    }
}

unsigned short Listener::port() const {
    return acceptor_.local_endpoint().port();
}

bool Listener::on_any_address() const {
    return acceptor_.local_endpoint().address().is_unspecified();
}

void Listener::announce() const {
    std::printf("listening on port %u\n", static_cast<unsigned>(port()));
    std::fflush(stdout);
}

void Listener::run(ConnectionHandler on_connection, std::function<void()> on_shut_down) {
    on_connection_ = std::move(on_connection);
    on_shut_down_ = std::move(on_shut_down);
    signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) {
        if (!ec) shut_down(signal_number);
    });
    accept();
    io_.run();
}

void Listener::accept() {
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
        on_connection_(std::move(socket));
        accept();
    });
}

void Listener::shut_down(int signal_number) {
    log_line("signal %d: shutting down", signal_number);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    if (on_shut_down_) on_shut_down_();
    io_.stop();
}

std::string peer_name(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    return ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
}

}  // namespace sim_common
