#include "server.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http_session.hpp"
#include "log.hpp"
#include "tls.hpp"

namespace onguard_sim {

namespace {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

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

}  // namespace

int serve(Options options) {
    Server server(std::move(options));
    return server.run();
}

Server::Server(Options options) : options_(std::move(options)), listener_(io_) {
    Catalogue catalogue = load_catalogue(options_);
    if (options_.https) tls_.emplace(make_tls_context(options_.cert_file, options_.key_file));
    listener_.listen(options_.bind, options_.port);
    server_ = std::make_unique<SimulatedServer>(io_, options_, std::move(catalogue));
    if (!options_.events_file.empty()) load_events(*server_, options_.events_file);
}

int Server::run() {
    listener_.announce();
    log_line("serving %s on %s:%u (user %s, faults: %s)", options_.https ? "HTTPS" : "HTTP",
             options_.bind.c_str(), static_cast<unsigned>(listener_.port()), options_.user.c_str(),
             describe_faults(server_->faults()).c_str());
    listener_.run([this](boost::asio::ip::tcp::socket socket) { serve(std::move(socket)); },
                  [this] { server_->close_all_bridges("the simulator is shutting down", true); });
    return 0;
}

void Server::serve(boost::asio::ip::tcp::socket socket) {
    std::string peer = sim_common::peer_name(socket);
    if (!tls_) {
        std::make_shared<HttpSession<boost::beast::tcp_stream>>(boost::beast::tcp_stream(std::move(socket)),
                                                                *server_, std::move(peer))
            ->start();
        return;
    }
    auto stream = std::make_shared<TlsStream>(boost::beast::tcp_stream(std::move(socket)), *tls_);
    boost::beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
    stream->async_handshake(
        boost::asio::ssl::stream_base::server,
        [this, stream, peer](const boost::system::error_code& handshake_ec) {
            if (handshake_ec) {
                log_line("%s: TLS handshake failed: %s", peer.c_str(), handshake_ec.message().c_str());
                return;
            }
            std::make_shared<HttpSession<TlsStream>>(std::move(*stream), *server_, peer)->start();
        });
}

}  // namespace onguard_sim
