#include "ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace sim_test {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

namespace {

// Runs the context until `done` or the time-out; false on time-out (the operation is then
// cancelled and run to its end).
template <class Stream>
bool run_until(boost::asio::io_context& io, Stream& stream, const bool& done,
               std::chrono::milliseconds timeout) {
    io.restart();
    io.run_for(timeout);
    if (done) return true;
    boost::beast::get_lowest_layer(stream).cancel();
    io.restart();
    io.run();
    return false;
}

}  // namespace

WsClient::WsClient() : ws_(io_) {}

bool WsClient::connect(int port, const std::string& target, std::chrono::milliseconds timeout) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(port));
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).connect(endpoint, ec);
    if (ec) return false;
    websocket::response_type response;
    bool done = false;
    ws_.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                        [&](const boost::system::error_code& handshake_ec) {
                            ec = handshake_ec;
                            done = true;
                        });
    if (!run_until(io_, ws_, done, timeout) || ec) {
        refusal_status_ = response.result_int();
        refusal_body_ = response.body();
        return false;
    }
    open_ = true;
    return true;
}

void WsClient::send(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (!open_) return std::nullopt;
    boost::system::error_code ec;
    bool done = false;
    ws_.async_read(buffer_, [&](const boost::system::error_code& read_ec, std::size_t) {
        ec = read_ec;
        done = true;
    });
    if (!run_until(io_, ws_, done, timeout) || ec) {
        closed_cleanly_ = ec == websocket::error::closed;
        open_ = false;
        return std::nullopt;
    }
    std::string text = boost::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
}

void WsClient::close() {
    if (!open_) return;
    open_ = false;
    boost::system::error_code ignored;
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](const boost::system::error_code& ec) {
        ignored = ec;
        done = true;
    });
    run_until(io_, ws_, done, std::chrono::seconds(2));
}

}  // namespace sim_test
