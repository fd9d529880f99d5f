// "klv decode FILE|-": reads the input in chunks and prints each set's line as soon as the set is complete,
// so that a reader at the other end of a pipe sees the sets as they come.
#include "klv_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "klv_set_stream.hpp"
#include "misb/misb.h"
#include "zarn/zarn.h"

namespace zarn::urlcam {

const char* const kKlvDecodeUsage =
    "Usage: klv decode FILE|-\n"
    "Decodes raw MISB ST 0601 UAS local sets (one or more, back to back; '-' reads standard input) and "
    "prints "
    "one\n"
    "JSON object a line per local set, as the input arrives:\n"
    "  {\"rc\": <unpack result>, \"items\": {\"<tag>\": <value>, ...}, \"record\": <analytics record or "
    "null>}\n"
    "rc is the set's size, or -1 no universal key, -2 no item or no time stamp, -3 no version, -4 no "
    "checksum,\n"
    "-5 wrong checksum, -6 a tag above 95 (items up to it are kept). The record takes the current time.\n"
    "Fails (result 2) on input that is missing, truncated, not a local set, or declares a set longer than "
    "16 MiB.\n";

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

int run_klv_decode(int fd, int argc, const char* const* argv) {
    if (argc != 3 || !argv[2] || (argv[2][0] == '-' && argv[2][1] != '\0')) return 1;
    const std::string name = argv[2];
    const int err = diagnostics_fd(fd);

    Input input(name);
    if (input.fd() < 0) {
        complain(err, system_error("cannot open", name, errno));
        return 2;
    }
    KlvSetStream stream([] { return static_cast<int64_t>(get_timestamp()); });
    std::vector<uint8_t> chunk(kChunk);  // on the heap: CLI handlers may run on small thread stacks
    std::string lines;
    for (;;) {
        const ssize_t n = read_some(input.fd(), chunk.data(), chunk.size());
        if (n < 0) {
            complain(err, system_error("cannot read", name, errno));
            return 2;
        }
        if (n == 0) break;
        lines.clear();
        const bool ok = stream.feed(chunk.data(), static_cast<size_t>(n), lines);
        // Each chunk's lines leave at once: a pipe reader sees a set as soon as its last byte came in.
        print(fd, lines);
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
