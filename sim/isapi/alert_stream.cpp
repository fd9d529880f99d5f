/*
 * Serves one long-lived multipart alert response per client. start() queues the HTTP header and
 * registers the stream with the device, and send() then turns each XML document into a part and
 * queues it. Every write goes through one deque of Pieces that share their backing string, and
 * write_next, write_front and on_written form a chain that keeps at most one pause or asynchronous
 * write in flight. The device's fault switches are read at start and on every send, and they shape
 * the header, boundary, splitting, pauses, pictures and early closes. A background read only
 * notices the peer leaving, a heartbeat timer sends periodic documents, and close() tears
 * everything down.
 */
#include "alert_stream.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <random>
#include <vector>

#include "log.hpp"
#include "simulated_device.hpp"

namespace isapi_sim {

namespace {

// A client that stops reading gets dropped once this much waits for it.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

// Named in the Content-Type header; it is also the boundary written in the body unless the
// boundary_mismatch fault picks kOtherBoundary.
constexpr const char* kHeaderBoundary = "boundary";
constexpr const char* kOtherBoundary = "MIME_boundary";

}  // namespace

AlertStream::AlertStream(boost::asio::ip::tcp::socket socket, SimulatedDevice& device, std::string peer)
    : socket_(std::move(socket)),
      device_(device),
      peer_(std::move(peer)),
      pause_timer_(socket_.get_executor()),
      heartbeat_timer_(socket_.get_executor()) {}

void AlertStream::start() {
    const Faults& faults = device_.faults();
    // Stall is sampled once here: a stalled stream refuses every send and schedules no heartbeat,
    // so its client only ever sees the header.
    stalled_ = faults.stall;
    boundary_ = faults.boundary_mismatch ? kOtherBoundary : kHeaderBoundary;
    std::string header = faults.http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    if (faults.charset) {
        // The charset variant has no space after the semicolon and adds a quoted charset
        // parameter.
        header += std::string("Content-Type: multipart/mixed;boundary=") + kHeaderBoundary +
                  ";charset=\"UTF-8\"\r\n";
    } else {
        header += std::string("Content-Type: multipart/mixed; boundary=") + kHeaderBoundary + "\r\n";
    }
    header += "Connection: close\r\n\r\n";
    log_line("%s: alert stream opened (faults: %s)", peer_.c_str(), describe_faults(faults).c_str());

    // The header is queued before add_stream, so it is ahead of any document a broadcast could
    // queue.
    auto data = std::make_shared<const std::string>(std::move(header));
    queue(Piece{data, 0, data->size()});
    // The object must already be owned by a shared_ptr, because shared_from_this is used here and
    // in every async handler.
    device_.add_stream(shared_from_this());
    watch_peer();
    if (!stalled_) schedule_heartbeat();
}

bool AlertStream::send(const std::string& document) {
    // closing_ rejects documents once a close-mid cut is queued, so nothing follows the truncated
    // part.
    if (closed_ || closing_ || stalled_) return false;
    const Faults& faults = device_.faults();
    const std::string body = faults.malformed ? break_document(document) : document;
    std::string part = multipart_part(boundary_, kXmlPartType, body);
    // The cut counts back from the part's end past two trailing bytes and the body, then forward
    // half the body: a 100-byte part with a 40-byte body is cut at 100 - 2 - 40 + 20 = 78.
    if (faults.close_mid) {
        // Everything up to the middle of the document, then the connection goes.
        std::size_t cut = part.size() - 2 - body.size() + body.size() / 2;
        auto data = std::make_shared<const std::string>(std::move(part));
        closing_ = true;
        // close_after makes on_written close the stream once this piece is out, and
        // Completes::nothing keeps the unfinished document out of the counters.
        queue(Piece{data, 0, cut, {}, Completes::nothing, true});
        return true;
    }
    queue_part(std::move(part), Completes::document, faults.split);
    if (faults.jpeg) {
        queue_part(multipart_part(boundary_, "image/jpeg", sample_picture()), Completes::picture,
                   faults.split);
    }
    return true;
}

void AlertStream::queue_part(std::string part, Completes completes, bool split) {
    auto data = std::make_shared<const std::string>(std::move(part));
    // A part under two bytes has no interior point to cut at, so it goes whole.
    if (!split || data->size() < 2) {
        queue(Piece{data, 0, data->size(), {}, completes});
        return;
    }
    // Two to five pieces, cut at random points, each after a short pause.
    auto& random = device_.random();
    std::size_t pieces = std::uniform_int_distribution<std::size_t>(2, 5)(random);
    std::vector<std::size_t> cuts{0, data->size()};
    std::uniform_int_distribution<std::size_t> anywhere(1, data->size() - 1);
    for (std::size_t i = 1; i < pieces; ++i) cuts.push_back(anywhere(random));
    std::sort(cuts.begin(), cuts.end());
    // Drawn cuts may collide, and removing duplicates can leave fewer pieces than drawn. For a
    // 10-byte part with cuts 4 and 7, {0, 10, 4, 7} sorts to {0, 4, 7, 10}, giving pieces of 4, 3
    // and 3 bytes.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::uniform_int_distribution<int> pause_ms(5, 25);
    // The first piece has no pause and each later one waits 5 to 25 ms; only the last carries the
    // completion, so a split part is counted once, after its final byte.
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        bool last = i + 2 == cuts.size();
        queue(Piece{data, cuts[i], cuts[i + 1] - cuts[i],
                    std::chrono::milliseconds(i == 0 ? 0 : pause_ms(random)),
                    last ? completes : Completes::nothing});
    }
}

void AlertStream::queue(Piece piece) {
    if (closed_) return;
    // The new piece counts before the check, so a single piece above 16 MiB also drops the stream.
    queued_bytes_ += piece.size;
    queue_.push_back(std::move(piece));
    if (queued_bytes_ > kMaxQueuedBytes) {
        close("the client does not read; dropped");
        return;
    }
    // When a write is already in flight, on_written will reach this piece in turn.
    if (!writing_) write_next();
}

void AlertStream::write_next() {
    if (closed_ || queue_.empty()) {
        // Clearing writing_ on an empty queue lets the next queue() call restart the chain.
        writing_ = false;
        return;
    }
    writing_ = true;
    Piece& piece = queue_.front();
    if (piece.pause.count() == 0) {
        write_front();
        return;
    }
    pause_timer_.expires_after(piece.pause);
    piece.pause = {};
    pause_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // Cancelling the timer in close() reports an error, which ends the chain here.
        if (ec || self->closed_) return;
        self->write_front();
    });
}

void AlertStream::write_front() {
    const Piece& piece = queue_.front();
    // The buffer points into the front piece's shared string; that piece stays at the front until
    // on_written pops it.
    boost::asio::async_write(socket_, boost::asio::buffer(piece.data->data() + piece.offset, piece.size),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                 self->on_written(ec);
                             });
}

void AlertStream::on_written(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) {
        close(("write failed: " + ec.message()).c_str());
        return;
    }
    // Counters and the close-mid close apply only once all of the piece's bytes were written.
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= piece.size;
    if (piece.completes == Completes::document) ++device_.counters().documents_sent;
    if (piece.completes == Completes::picture) ++device_.counters().pictures_sent;
    if (piece.close_after) {
        close("closed in the middle of a document (close-mid)");
        return;
    }
    write_next();
}

void AlertStream::watch_peer() {
    // The client never sends anything we need; reading only tells when it goes away.
    socket_.async_read_some(boost::asio::buffer(discard_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                if (self->closed_) return;
                                if (ec) {
                                    // End of file means the client closed in order; any other
                                    // error is logged by its message.
                                    self->close(ec == boost::asio::error::eof
                                                    ? "the client closed the connection"
                                                    : ec.message().c_str());
                                    return;
                                }
                                self->watch_peer();
                            });
}

void AlertStream::schedule_heartbeat() {
    const double seconds = device_.options().heartbeat_seconds;
    // A zero or negative interval turns heartbeats off.
    if (seconds <= 0) return;
    heartbeat_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    heartbeat_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->closed_) return;
        // The heartbeat goes through send, so it gets the current faults and is refused while
        // closing; documents_broadcast counts only accepted ones, and the next heartbeat is
        // scheduled either way.
        if (self->send(self->device_.heartbeat_document())) ++self->device_.counters().documents_broadcast;
        self->schedule_heartbeat();
    });
}

void AlertStream::close(const char* why) {
    // Write errors, the peer read, the queue limit and outside callers can all reach here; only
    // the first call acts.
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // the device may hold the last reference
    log_line("%s: alert stream closed: %s", peer_.c_str(), why);
    pause_timer_.cancel();
    heartbeat_timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    queue_.clear();
    queued_bytes_ = 0;
    // Runs last, after local teardown; the self reference above keeps this object valid through
    // the call.
    device_.remove_stream(this);
}

}  // namespace isapi_sim
