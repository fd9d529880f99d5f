// Test peer: a Boost.Beast websocket server (plain or TLS) on loopback, port 0, running one script per
// accepted connection on its own thread; and a self-signed certificate made with OpenSSL for the TLS case.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zarn::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A self-signed certificate (for "localhost" and 127.0.0.1 unless other names are given), and its key, as
// PEM texts.
struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};

inline Certificate make_self_signed(const char* names = "DNS:localhost,IP:127.0.0.1") {
    auto fail = [](const char* what) { throw std::runtime_error(std::string("certificate: ") + what); };
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) fail("key");
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 24 * 3600);
    X509_set_pubkey(x509.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(x509.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x509.get(), x509.get(), nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, names}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) fail("extension");
        X509_add_ext(x509.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(x509.get(), key.get(), EVP_sha256()) == 0) fail("sign");
    auto pem = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        write(bio.get());
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(size));
    };
    Certificate c;
    c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x509.get()); });
    c.key_pem =
        pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return c;
}

// The server side of one accepted connection, as the script sees it.
class Peer {
  public:
    virtual ~Peer() = default;
    virtual void send(const std::string& text) = 0;
    virtual std::string receive() = 0;  // throws when the connection ends
    virtual void ping() = 0;
    virtual void close() = 0;
    std::atomic<int> pongs{0};  // pongs seen during receive()
};

template <class Next>
class PeerOf final : public Peer {
  public:
    explicit PeerOf(bws::stream<Next>& ws) : ws_(ws) {
        ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
            if (kind == bws::frame_type::pong) pongs.fetch_add(1);
        });
    }
    void send(const std::string& text) override {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    std::string receive() override {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    void ping() override { ws_.ping("are you there"); }
    void close() override { ws_.close(bws::close_code::normal); }

  private:
    bws::stream<Next>& ws_;
};

class WsServer {
  public:
    using Script = std::function<void(Peer&)>;

    // Accepts `connections` connections one after another, running the script on each.
    WsServer(const Certificate* cert, Script script, int connections = 1)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
        if (cert) {
            tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(cert->cert_pem));
            tls_->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
        }
        listen_fd_ = acceptor_.native_handle();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) serve_one();
        });
    }
    // Wakes an accept that still waits (a test that failed before connecting), then waits for the thread.
    ~WsServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return port_; }
    // Set once a script has run to its end without an exception.
    bool script_done() const { return done_.load(); }
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    void serve_one() {
        try {
            tcp::socket socket(ioc_);
            acceptor_.accept(socket);
            // Each message leaves at once (no waiting for the peer's acknowledgement of the one before).
            socket.set_option(tcp::no_delay(true));
            if (tls_) {
                bws::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
                ws.next_layer().handshake(ssl::stream_base::server);
                run(ws);
            } else {
                bws::stream<tcp::socket> ws(std::move(socket));
                run(ws);
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            failure_ = e.what();
        }
    }

    template <class Next>
    void run(bws::stream<Next>& ws) {
        ws.read_message_max(64 << 20);
        ws.accept();
        PeerOf<Next> peer(ws);
        script_(peer);
        done_ = true;
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::unique_ptr<ssl::context> tls_;
    Script script_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;  // guards failure_
    std::string failure_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace zarn::test
