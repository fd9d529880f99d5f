// "klv decode FILE|-|URL": reads raw local sets in chunks and prints each set's line as soon as the set is
// complete, so that a reader at the other end of a pipe sees the sets as they come; containers and stream
// URLs go to the demultiplexer (klv_media_input), which prints each KLV packet's sets as it arrives.
#include "klv_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "klv_media_input.hpp"
#include "klv_set_stream.hpp"
#include "misb/misb.h"
#include "zarn/zarn.h"

namespace zarn::urlcam {

const char* const kKlvDecodeUsage =
    "Usage: klv decode [--count N] [--timeout SECONDS] FILE|-|URL\n"
    "Decodes MISB ST 0601 UAS local sets and prints one JSON object a line per local set, as the input "
    "arrives.\n"
    "FILE holding raw local sets (back to back; '-' reads standard input):\n"
    "  {\"rc\": <unpack result>, \"items\": {\"<tag>\": <value>, ...}, \"record\": <analytics record or "
    "null>}\n"
    "An MPEG-TS FILE (or any container FFmpeg opens) or a stream URL (udp://, http://, rtsp://, ...): the "
    "sets "
    "of its\n"
    "KLV data streams, each line led by the packet's stream index and time in microseconds (its own, or the "
    "latest\n"
    "timed packet's before it; null before any):\n"
    "  {\"stream\": <index>, \"packet_time_us\": <time>, \"rc\": ..., \"items\": ..., \"record\": ...}\n"
    "rc is the set's size, or -1 no universal key, -2 no item or no time stamp, -3 no version, -4 no "
    "checksum,\n"
    "-5 wrong checksum, -6 a tag above 95 (items up to it are kept). The record takes the current time.\n"
    "--count N ends after N sets; a stream that sends nothing for --timeout SECONDS (default 10) has ended.\n"
    "Fails (result 2) on input that is missing, truncated, not a local set, declares a set longer than 16 "
    "MiB,\n"
    "or holds no KLV data stream.\n";

namespace {

constexpr size_t kChunk = 64 * 1024;

// An input descriptor this command opened, closed at the end of the scope (standard input stays open).
class Input {
  public:
    explicit Input(const std::string& name)
        : fd_(name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC)), owned_(name != "-") {}
    ~Input() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
    bool owned_;
};

// What read(2) gives, retried on a signal.
ssize_t read_some(int fd, uint8_t* buf, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The decoded lines are the command's output. When that is this process's standard output (`zarn cli`,
// `zarn klv`), the complaints go to standard error so that the output stays one JSON object a line.
int diagnostics_fd(int fd) {
    return fd == STDOUT_FILENO ? STDERR_FILENO : fd;
}

// Complaints carry the prefix `zarn klv` has always printed, so that scripts reading them see no change.
void complain(int fd, const std::string& message) {
    zarn_cli(fd, "zarn klv: %s\n", message.c_str());
}

std::string system_error(const char* what, const std::string& name, int error) {
    return std::string(what) + " '" + name + "': " + std::strerror(error);
}

void print(int fd, const std::string& text) {
    if (!text.empty()) zarn_cli(fd, "%s", text.c_str());
}

}  // namespace

namespace {

struct DecodeArgs {
    std::string input;
    uint64_t max_sets = 0;
    int64_t timeout_us = MediaKlvOptions{}.timeout_us;
};

std::optional<uint64_t> positive_number(const char* text, uint64_t max) {
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value == 0 || value > max) return std::nullopt;
    return value;
}

// "klv" "decode" [--count N] [--timeout SECONDS] INPUT; none for wrong words.
std::optional<DecodeArgs> parse_args(int argc, const char* const* argv) {
    DecodeArgs args;
    int i = 2;
    for (; i + 1 < argc && argv[i] && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        const std::string option = argv[i];
        if (!argv[i + 1]) return std::nullopt;
        if (option == "--count") {
            const auto n = positive_number(argv[i + 1], UINT64_MAX);
            if (!n) return std::nullopt;
            args.max_sets = *n;
        } else if (option == "--timeout") {
            const auto s = positive_number(argv[i + 1], 86400);
            if (!s) return std::nullopt;
            args.timeout_us = static_cast<int64_t>(*s) * 1000000;
        } else {
            return std::nullopt;
        }
    }
    if (i + 1 != argc || !argv[i] || (argv[i][0] == '-' && argv[i][1] != '\0')) return std::nullopt;
    args.input = argv[i];
    return args;
}

// Keeps the first `left` lines of text (all when left is 0) and counts them off.
void limit_lines(std::string& text, uint64_t& left, bool limited) {
    if (!limited) return;
    size_t at = 0;
    while (left > 0 && at < text.size()) {
        const size_t nl = text.find('\n', at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        --left;
    }
    text.resize(at);
}

int run_media(int fd, int err, const DecodeArgs& args, const std::string& url) {
    return decode_media_klv(
        url, args.input, MediaKlvOptions{args.max_sets, args.timeout_us},
        [fd](const std::string& lines) { print(fd, lines); },
        [err](const std::string& message) { complain(err, message); });
}

}  // namespace

int run_klv_decode(int fd, int argc, const char* const* argv) {
    const std::optional<DecodeArgs> args = parse_args(argc, argv);
    if (!args) return 1;
    const std::string& name = args->input;
    const int err = diagnostics_fd(fd);
    if (names_stream_url(name)) return run_media(fd, err, *args, name);

    Input input(name);
    if (input.fd() < 0) {
        complain(err, system_error("cannot open", name, errno));
        return 2;
    }
    KlvSetStream stream([] { return static_cast<int64_t>(get_timestamp()); });
    std::vector<uint8_t> chunk(kChunk);  // on the heap: CLI handlers may run on small thread stacks
    std::string lines;
    uint64_t left = args->max_sets;
    bool first = true;
    for (;;) {
        const ssize_t n = read_some(input.fd(), chunk.data(), chunk.size());
        if (n < 0) {
            complain(err, system_error("cannot read", name, errno));
            return 2;
        }
        // A file whose first bytes are a container (MPEG-TS) goes to the demultiplexer; raw sets and standard
        // input stay here.
        if (first && name != "-" &&
            classify_klv_bytes(chunk.data(), static_cast<size_t>(n)) == KlvInputKind::media)
            return run_media(fd, err, *args, "file:" + name);
        first = false;
        if (n == 0) break;
        lines.clear();
        const bool ok = stream.feed(chunk.data(), static_cast<size_t>(n), lines);
        limit_lines(lines, left, args->max_sets != 0);
        // Each chunk's lines leave at once: a pipe reader sees a set as soon as its last byte came in.
        print(fd, lines);
        if (args->max_sets && left == 0) return 0;
        if (!ok) {
            complain(err, stream.error());
            return 2;
        }
    }
    if (stream.bytes_seen() == 0) {
        complain(err, "'" + name + "' holds no local set");
        return 2;
    }
    if (!stream.finish()) {
        complain(err, stream.error());
        return 2;
    }
    return 0;
}

}  // namespace zarn::urlcam
