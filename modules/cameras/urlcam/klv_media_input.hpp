// KLV data streams of anything FFmpeg opens: an MPEG-TS file, or a stream URL (udp://, http://, rtsp://
// carrying MPEG-TS, ...). The packets are demultiplexed by libavformat as they arrive; each KLV packet's
// local sets become JSON lines at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zarn::urlcam {

// How the "klv decode" command reads its input.
enum class KlvInputKind {
    local_sets,  // raw local sets back to back (a file or standard input)
    media,       // a container or stream that FFmpeg demultiplexes
};

// True when the name is a URL for FFmpeg ("scheme://...", or "file:"/"pipe:" names) rather than a path.
bool names_stream_url(const std::string& name);

// What the first bytes of a file are: local sets start with the universal key (06 0E 2B 34 ...); an MPEG-TS
// file has a 0x47 sync byte every 188 bytes (every 192 with the 4-byte time code of M2TS). Anything else is
// left to the local-set reader, which says why it is not a local set.
KlvInputKind classify_klv_bytes(const uint8_t* head, size_t n);

struct MediaKlvOptions {
    uint64_t max_sets = 0;            // stop after this many sets (0: at the end of the input)
    int64_t timeout_us = 10'000'000;  // a stream quiet this long has ended
};

// Reads the input at url (an FFmpeg URL; a local file as "file:PATH") and prints the line of each local set
// of its KLV data streams through `print` as its packet arrives; complaints go through `complain`. Returns 0
// when the input ended (end of file, the stream went quiet, or max_sets reached) after at least one KLV data
// stream, 2 when it cannot be opened or read, or holds no KLV data.
int decode_media_klv(const std::string& url, const std::string& shown_name, const MediaKlvOptions& options,
                     const std::function<void(const std::string&)>& print,
                     const std::function<void(const std::string&)>& complain);

}  // namespace zarn::urlcam
