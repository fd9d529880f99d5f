// Local sets of a byte stream (a file, a pipe), decoded as the bytes arrive: each complete set becomes its
// JSON line at once, and only the bytes of a set still incomplete are kept, so memory stays bounded by the
// largest set allowed whatever the length of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarn::urlcam {

// Largest value length of a set the stream waits for; a longer one is refused like bytes that are no set.
inline constexpr uint64_t kMaxStreamSetLength = 16 * 1024 * 1024;

class KlvSetStream {
  public:
    // The record time of a set, in microseconds since 1970, asked once per set.
    using Clock = std::function<int64_t()>;

    explicit KlvSetStream(Clock clock, uint64_t max_set_length = kMaxStreamSetLength);

    // Takes the next n bytes of the stream and appends the line of every set they complete to out. Returns
    // false once the stream turned out not to be back-to-back local sets (error() says where and why); the
    // stream then takes nothing more.
    bool feed(const uint8_t* data, size_t n, std::string& out);

    // The end of the stream: false when it cuts a set (error() says where and which part).
    bool finish();

    // The failure: "offset N: reason", N being the stream offset of the set that failed.
    const std::string& error() const { return error_; }
    uint64_t bytes_seen() const { return seen_; }
    // Bytes held for the set not yet complete.
    size_t pending() const { return pending_.size(); }

  private:
    // Decodes the complete sets at the start of data; returns how many bytes they took. Sets error_ when the
    // bytes there are no set.
    size_t decode_sets(const uint8_t* data, size_t n, std::string& out);
    void fail(const std::string& reason);

    Clock clock_;
    uint64_t max_set_length_;
    std::vector<uint8_t> pending_;  // the start of a set not yet complete
    uint64_t offset_ = 0;           // stream offset of the first pending byte
    uint64_t seen_ = 0;
    std::string error_;
};

}  // namespace zarn::urlcam
