#include "bridge_connection.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "hub.hpp"
#include "log.hpp"
#include "signalr.hpp"
#include "simulated_server.hpp"

namespace onguard_sim {

namespace websocket = boost::beast::websocket;

template <class Stream>
BridgeConnection<Stream>::BridgeConnection(Stream stream, SimulatedServer& server, std::string token,
                                           bool joined_outbound, std::string peer)
    : Bridge(server.new_bridge_id()),
      ws_(std::move(stream)),
      server_(server),
      token_(std::move(token)),
      joined_outbound_(joined_outbound),
      peer_(std::move(peer)),
      keep_alive_(ws_.get_executor()) {}

template <class Stream>
void BridgeConnection<Stream>::accept(Request request) {
    boost::beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    ws_.read_message_max(1024 * 1024);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(boost::beast::http::field::server, "Microsoft-IIS/10.0");
    }));
    ws_.async_accept(request, [self = this->shared_from_this()](const boost::system::error_code& ec) {
        self->on_accept(ec);
    });
}

template <class Stream>
void BridgeConnection<Stream>::on_accept(const boost::system::error_code& ec) {
    if (ec) {
        log_line("%s: websocket handshake failed: %s", peer_.c_str(), ec.message().c_str());
        return;
    }
    SignalrConnection* connection = server_.connections().find(token_);
    if (!connection) {
        drop("its connection is gone");
        return;
    }
    // A second websocket for the same connection replaces the first, as on a real server.
    if (connection->bridge != 0) server_.close_bridge(connection->bridge, "replaced by a new websocket");
    connection = server_.connections().find(token_);
    if (connection) connection->bridge = id();
    open_ = true;
    server_.add_bridge(this->shared_from_this());
    log_line("%s: bridge %llu open (%s)", peer_.c_str(), static_cast<unsigned long long>(id()),
             joined_outbound_ ? "hub Outbound" : "no hub");
    ws_.text(true);
    send(init_message(*this));
    if (!server_.faults().error_message.empty()) {
        JsonPtr error = json_own(json_pack("{s:s}", "E", server_.faults().error_message.c_str()));
        send(json_text(error.get()));
    }
    if (server_.faults().drop_websocket) drop_after_write_ = true;
    arm_keep_alive();
    read();
}

template <class Stream>
void BridgeConnection<Stream>::read() {
    ws_.async_read(
        buffer_, [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec) {
                self->finish(ec == websocket::error::closed ? "closed by the client" : "read ended");
                return;
            }
            std::string text = boost::beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            log_line("bridge %llu <- %.300s", static_cast<unsigned long long>(self->id()), text.c_str());
            for (auto& reply : handle_hub_text(self->server_, *self, text)) self->send(std::move(reply));
            self->read();
        });
}

template <class Stream>
void BridgeConnection<Stream>::send(std::string text) {
    if (!open_ || closing_) return;
    queue_.push_back(std::move(text));
    if (!writing_) write_next();
}

template <class Stream>
void BridgeConnection<Stream>::write_next() {
    if (queue_.empty()) {
        writing_ = false;
        if (closing_) {
            start_close();
        } else if (drop_after_write_) {
            drop("the drop-websocket fault");
        }
        return;
    }
    writing_ = true;
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                            self->finish("write failed");
                            return;
                        }
                        if (self->queue_.front() != "{}") {
                            log_line("bridge %llu -> %.300s", static_cast<unsigned long long>(self->id()),
                                     self->queue_.front().c_str());
                        }
                        self->queue_.pop_front();
                        self->write_next();
                    });
}

template <class Stream>
void BridgeConnection<Stream>::arm_keep_alive() {
    const double timeout = server_.options().keep_alive_timeout_seconds;
    if (timeout <= 0) return;
    keep_alive_.expires_after(std::chrono::milliseconds(static_cast<long long>(timeout * 1000 / 3)));
    keep_alive_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (ec || !self->open_) return;
        if (!self->server_.faults().no_keep_alive) self->send("{}");
        self->arm_keep_alive();
    });
}

template <class Stream>
void BridgeConnection<Stream>::close(const char* why) {
    if (!open_ || closing_) return;
    closing_ = true;
    log_line("bridge %llu: closing (%s)", static_cast<unsigned long long>(id()), why);
    keep_alive_.cancel();
    server_.remove_bridge(id());
    if (writing_) {
        // The message being written stays until it is out; the close frame follows it.
        queue_.erase(queue_.begin() + 1, queue_.end());
        return;
    }
    queue_.clear();
    start_close();
}

template <class Stream>
void BridgeConnection<Stream>::start_close() {
    ws_.async_close(
        websocket::close_code::normal,
        [self = this->shared_from_this()](const boost::system::error_code&) { self->finish("closed"); });
}

template <class Stream>
void BridgeConnection<Stream>::drop(const char* why) {
    if (!open_) return;
    log_line("bridge %llu: dropped (%s)", static_cast<unsigned long long>(id()), why);
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                          ignored);
    finish("dropped");
}

template <class Stream>
void BridgeConnection<Stream>::finish(const char* why) {
    if (!open_) return;
    open_ = false;
    keep_alive_.cancel();
    if (!writing_) queue_.clear();
    server_.remove_bridge(id());
    // Whatever still waits on the socket ends now, and with it the last reference to this.
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    log_line("bridge %llu ended: %s", static_cast<unsigned long long>(id()), why);
}

template class BridgeConnection<boost::beast::tcp_stream>;
template class BridgeConnection<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace onguard_sim
