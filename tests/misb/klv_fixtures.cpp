#include "klv_fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "misb/klv_framing.hpp"

namespace zarn::test {
namespace {

using zarn::misb::kUniversalKey;

// ST 0601 checksum computed independently of the decoder: even offsets weigh 256, odd ones 1.
uint16_t checksum(const Bytes& data) {
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); ++i) sum += (i % 2 == 0) ? data[i] * 256u : data[i];
    return static_cast<uint16_t>(sum);
}

void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

Bytes read_binary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Bytes> data_stream_packets(const std::string& path) {
    av_log_set_level(AV_LOG_ERROR);
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0)
        throw std::runtime_error("no stream info in " + path);
    int index = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_DATA) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) throw std::runtime_error("no data stream in " + path);
    const std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                                [](AVPacket* p) { av_packet_free(&p); });
    std::vector<Bytes> packets;
    while (av_read_frame(ctx.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    return packets;
}

Bytes be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
Bytes be64(uint64_t v) {
    Bytes out = be32(static_cast<uint32_t>(v >> 32));
    append(out, be32(static_cast<uint32_t>(v)));
    return out;
}
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes ber(uint64_t n) {
    if (n < 0x80) return {static_cast<uint8_t>(n)};
    Bytes digits;
    for (; n; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
    digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
    return digits;
}

Bytes local_set(const std::vector<KlvItem>& items, bool with_checksum, bool long_length) {
    Bytes body;
    for (const KlvItem& item : items) {
        body.push_back(item.tag);
        append(body, ber(item.value.size()));
        append(body, item.value);
    }
    const size_t length = body.size() + (with_checksum ? 4 : 0);
    Bytes set(std::begin(kUniversalKey), std::end(kUniversalKey));
    if (long_length && length < 0x80) {
        set.push_back(0x81);
        set.push_back(static_cast<uint8_t>(length));
    } else {
        append(set, ber(length));
    }
    append(set, body);
    if (with_checksum) {
        set.push_back(0x01);
        set.push_back(0x02);
        append(set, be16(checksum(set)));
    }
    return set;
}

Bytes local_set(std::initializer_list<KlvItem> items, bool with_checksum, bool long_length) {
    return local_set(std::vector<KlvItem>(items), with_checksum, long_length);
}

KlvItem time_stamp(uint64_t us) {
    return {2, be64(us)};
}
KlvItem version(uint8_t v) {
    return {65, {v}};
}

}  // namespace zarn::test
