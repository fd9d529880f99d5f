#include "server.hpp"

#include <optional>

#include "http_session.hpp"
#include "log.hpp"

namespace isapi_sim {

namespace {

std::optional<Timeline> load_timeline(const Options& options) {
    if (!options.replay_file.empty()) return load_replay(options.replay_file, options.speed);
    if (!options.script_file.empty()) return load_script(options.script_file, options.speed);
    return std::nullopt;
}

}  // namespace

int serve(Options options) {
    Server server(std::move(options));
    return server.run();
}

Server::Server(Options options) : options_(std::move(options)), listener_(io_) {
    DeviceFiles files(options_.device_dir);
    std::optional<Timeline> timeline = load_timeline(options_);
    listener_.listen(options_.bind, options_.port);

    DeviceIdentity identity;
    identity.ip_address = listener_.on_any_address() ? "127.0.0.1" : options_.bind;
    identity.port = listener_.port();
    identity.mac_address = files.mac_address();
    device_ = std::make_unique<SimulatedDevice>(io_, options_, std::move(files), std::move(identity));
    if (timeline) {
        player_ = std::make_unique<TimelinePlayer>(*device_, std::move(*timeline), options_.loop);
        device_->on_stream_opened([this] { player_->start(); });
    }
}

int Server::run() {
    listener_.announce();
    log_line("serving %s on %s:%u (auth: %s, faults: %s)",
             device_->files().built_in() ? "the built-in device" : options_.device_dir.c_str(),
             options_.bind.c_str(), static_cast<unsigned>(listener_.port()),
             device_->auth().enabled() ? "on" : "off", describe_faults(device_->faults()).c_str());
    listener_.run(
        [this](boost::asio::ip::tcp::socket socket) {
            std::make_shared<HttpSession>(std::move(socket), *device_)->start();
        },
        [this] { shut_down(); });
    return 0;
}

void Server::shut_down() {
    if (player_) player_->stop();
    device_->close_all_streams("the simulator is shutting down");
}

}  // namespace isapi_sim
