#include "writer.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "zarn/codec.h"
#include "zarn/logger.h"
#include "zarn/memory.h"

namespace zarn::recorder {

namespace fs = std::filesystem;

namespace {

bool is_segment_file(const fs::path& p) {
    const auto ext = p.extension();
    return ext == ".ts" || ext == ".mkv";
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// Recording that stopped for want of space goes on once this much more than the floor is free, so that a
// disk at the edge of the floor does not start and stop it at every key frame.
uint64_t resume_margin(uint64_t floor) {
    return std::max<uint64_t>(uint64_t{1} << 20, floor / 16);
}

std::optional<AudioFormat> audio_format(const Item& item) {
    AudioFormat f;
    const auto frames = adts_frames(item.payload);
    if (!frames.empty()) {
        size_t size = 0;
        int rate = 0;
        int channels = 0;
        uint8_t* asc = zarn_audio_create_extradata_from_adts_header(item.payload.data(), item.payload.size(),
                                                                    &size, &rate, &channels);
        if (asc) {
            f.config.assign(asc, asc + size);
            zarn_free(asc);
        }
    }
    if (f.config.empty()) f.config = item.config;
    auto aac = parse_audio_specific_config(f.config);
    if (!aac) return std::nullopt;
    f.aac = *aac;
    return f;
}

}  // namespace

Writer::Writer(std::string objid, const Settings& settings, Counters& counters)
    : objid_(std::move(objid)),
      settings_(settings),
      counters_(counters),
      space_(settings.space ? settings.space : system_disk_space()),
      snapshot_(objid_, (fs::path(settings.dir) / "latest.jpg").string()) {
    recover();
}

void Writer::recover() {
    // A segment an earlier run left open (a crash, a power cut) keeps what reached the disk: MPEG-TS needs no
    // trailer, and Matroska plays without its index. It gets its final name, so that retention counts it. An
    // empty file (a crash before the header, a full disk) holds nothing to keep.
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(settings_.dir, ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path());
    for (const auto& path : found) {
        const bool part = path.extension() == ".part" && is_segment_file(path.stem());
        if (!part && !is_segment_file(path)) continue;
        std::error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        if (size_ec) continue;
        if (size == 0) {
            remove_segment(path);
        } else if (part) {
            std::error_code rename_ec;
            fs::rename(path, fs::path(path).replace_extension(), rename_ec);
            if (!rename_ec)
                zarn_log(LOG_NOTICE, "Recorder '%s': kept %s from an earlier run", objid_.c_str(),
                         path.stem().string().c_str());
        }
    }
}

Writer::~Writer() {
    finish();
}

void Writer::finish() {
    close_segment();
}

std::string Writer::stem_for(int64_t usec, const char* ext) const {
    // Names sort as the segments' start times do (UTC), so that retention removes the oldest first.
    const std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((usec / 1000) % 1000));
    std::string stem = text;
    for (int n = 1; fs::exists(fs::path(settings_.dir) / (stem + ext)) ||
                    fs::exists(fs::path(settings_.dir) / (stem + ext + ".part"));
         ++n)
        stem = std::string(text) + "-" + std::to_string(n);
    return stem;
}

void Writer::write(const Item& item) {
    const auto lag =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - item.queued)
            .count();
    period_.max_lag_ms = std::max<long long>(period_.max_lag_ms, lag);
    if (item.kind == ZARN_FRAME_VIDEO)
        video(item);
    else if (item.kind == ZARN_FRAME_AUDIO && item.codec == ZARN_CODEC_AAC)
        audio(item);
}

void Writer::video(const Item& item) {
    if (item.codec != ZARN_CODEC_H264 && item.codec != ZARN_CODEC_H265 && item.codec != ZARN_CODEC_MJPEG)
        return;
    begin_period(item);
    // The segment gets the frame at its place on the stream's even pace; the frame keeps its own time for
    // its records and statistics.
    const int64_t at = video_times_.next(item.pts);
    VideoFormat format{item.codec, item.config,
                       last_ && last_->codec == item.codec ? last_->size : PictureSize{}};
    if (item.codec == ZARN_CODEC_MJPEG) {
        format.config.clear();
        if (const auto size = jpeg_size(item.payload)) format.size = *size;
    } else {
        if (format.config.empty() && last_ && last_->codec == item.codec) format.config = last_->config;
        int w = 0;
        int h = 0;
        // A configuration without a readable size keeps the size known so far.
        if (zarn_get_video_size(format.config.data(), format.config.size(), &w, &h) == 0)
            format.size = {w, h};
    }
    last_ = format;
    if (segment_ && !(format == format_)) {
        zarn_debug(2, "Recorder '%s': new segment: %s changed (%zu -> %zu bytes)", objid_.c_str(),
                   format.codec != format_.codec ? "codec"
                   : format.size == format_.size ? "configuration"
                                                 : "size",
                   format_.config.size(), format.config.size());
        close_segment();
    }
    // A clock that went back also ends the segment: its frames would come before the segment's start.
    if (segment_ && item.key &&
        (audio_changed_ || at < segment_->start_usec() ||
         at - segment_->start_usec() >= settings_.segment_usec))
        close_segment();
    // A segment starts with a key frame (what comes before it could not be decoded), on a disk with room.
    const bool may_write = !item.key || room();
    if (!may_write) close_segment();
    if (!segment_ && item.key && may_write) open_segment(format, at);
    if (segment_) {
        if (segment_->write_video(item.payload, at, item.key)) {
            resumed();
            if (!item.analytics.empty()) segment_->write_klv(item.analytics, item.pts, at);
            if (item.key) snapshot(item);
        } else {
            segment_failed();
        }
    } else if (stopped_) {
        ++counters_.unwritten;
    }
    statistics(item);
}

void Writer::audio(const Item& item) {
    auto format = audio_format(item);
    if (!format) return;
    if (!audio_ || audio_->config != format->config) {
        zarn_debug(2, "Recorder '%s': audio configuration %zu bytes -> %zu bytes", objid_.c_str(),
                   audio_ ? audio_->config.size() : size_t{0}, format->config.size());
        audio_ = std::move(format);
        // The segment's streams are fixed by its header: the new audio starts with the next segment.
        audio_changed_ = true;
        return;
    }
    // Audio keeps its own length: the frames' sample counts lay it out, the arrivals only anchor it.
    const auto frames = std::max<size_t>(adts_frames(item.payload).size(), 1);
    const int64_t length = audio_->aac.sample_rate > 0
                               ? static_cast<int64_t>(frames) * 1024 * 1000000 / audio_->aac.sample_rate
                               : 0;
    const int64_t at = audio_times_.next(item.pts, length);
    ++period_.audio_frames;
    period_.bytes += static_cast<long long>(item.payload.size());
    if (segment_ && !audio_changed_) {
        if (!segment_->write_audio(item.payload, at)) segment_failed();
    } else if (stopped_) {
        ++counters_.unwritten;
    }
}

void Writer::open_segment(const VideoFormat& format, int64_t start) {
    std::error_code ec;
    fs::create_directories(settings_.dir, ec);
    const char* ext = Segment::extension(format.codec);
    try {
        segment_ = std::make_unique<Segment>(settings_.dir, stem_for(start, ext), start, format,
                                             audio_ ? &*audio_ : nullptr);
        format_ = format;
        audio_changed_ = false;
    } catch (const std::exception& e) {
        segment_.reset();
        stopped(std::string("no segment in ") + settings_.dir + ": " + e.what());
    }
}

void Writer::close_segment() {
    if (!segment_) return;
    const std::string path = segment_->close();
    const std::string error = segment_->error_text();
    segment_.reset();
    if (!error.empty()) stopped("could not write to " + settings_.dir + ": " + error);
    if (path.empty()) return;
    ++counters_.segments;
    prune();
}

void Writer::segment_failed() {
    // What reached the disk is kept when it plays; recording goes on at a key frame once there is room.
    ++counters_.unwritten;
    close_segment();
}

void Writer::stopped(const std::string& why) {
    if (stopped_) return;
    stopped_ = true;
    zarn_log(LOG_ERROR, "Recorder '%s': recording stopped: %s", objid_.c_str(), why.c_str());
}

void Writer::resumed() {
    if (!stopped_) return;
    stopped_ = false;
    zarn_log(LOG_NOTICE, "Recorder '%s': recording resumed in %s", objid_.c_str(), settings_.dir.c_str());
}

std::vector<fs::path> Writer::segments() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(settings_.dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec) && is_segment_file(it->path()) && it->file_size(size_ec) > 0 &&
            !size_ec)
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Writer::remove_segment(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    fs::path klv = path;
    if (klv.extension() == ".part") klv.replace_extension();
    fs::remove(klv.replace_extension(".jsonl"), ec);
}

void Writer::prune() {
    if (settings_.keep <= 0) return;
    const auto all = segments();
    if (all.size() <= static_cast<size_t>(settings_.keep)) return;
    const size_t extra = all.size() - static_cast<size_t>(settings_.keep);
    for (size_t i = 0; i < extra; ++i) remove_segment(all[i]);
}

bool Writer::room() {
    std::error_code ec;
    fs::create_directories(settings_.dir, ec);
    auto usage = space_->usage(settings_.dir);
    if (!usage) return true;  // a filesystem that does not say: writing tells
    const uint64_t floor = settings_.min_free.of(*usage);
    const uint64_t wanted = stopped_ ? floor + resume_margin(floor) : floor;
    if (usage->free >= wanted) return true;
    // The oldest recordings make room before the disk fills: the audit log and the newest pictures need it
    // more. When even all of them would not make enough, the disk is someone else's to clear: they stay.
    const auto oldest_first = segments();
    uint64_t ours = 0;
    for (const auto& path : oldest_first) ours += fs::file_size(path, ec);
    if (usage->free + ours >= wanted) {
        for (const auto& oldest : oldest_first) {
            zarn_debug(2, "Recorder '%s': %s free, below %s: removing %s", objid_.c_str(),
                       megabytes(usage->free).c_str(), megabytes(wanted).c_str(), oldest.filename().c_str());
            remove_segment(oldest);
            usage = space_->usage(settings_.dir);
            if (!usage || usage->free >= wanted) return true;
        }
    }
    stopped("less than " + megabytes(wanted) + " free on the disk of " + settings_.dir +
            " (recordings_min_free)");
    return false;
}

void Writer::snapshot(const Item& item) {
    // Rate-limited on frame time; a clock that went back takes a picture at once.
    if (last_snapshot_ && item.pts >= *last_snapshot_ && item.pts - *last_snapshot_ < settings_.snapshot_usec)
        return;
    last_snapshot_ = item.pts;
    std::error_code ec;
    fs::create_directories(settings_.dir, ec);
    if (snapshot_.take(item.codec, item.payload, item.config)) ++counters_.snapshots;
}

void Writer::begin_period(const Item& item) {
    // Before the frame is written: a frame the disk does not take counts in the period it starts.
    auto& p = period_;
    if (p.started && item.pts >= p.start) return;
    p = Period{};
    p.started = true;
    p.start = item.pts;
    p.drops_at_start = drops();
}

void Writer::statistics(const Item& item) {
    auto& p = period_;
    ++p.video_frames;
    p.bytes += static_cast<long long>(item.payload.size());
    if (item.key) {
        if (p.key_frames++ == 0) p.first_key = item.pts;
        p.last_key = item.pts;
    }
    const int64_t span = item.pts - p.start;
    if (span < settings_.stats_usec) return;
    const double seconds = static_cast<double>(span) / 1e6;
    const double key_interval = p.key_frames > 1 ? static_cast<double>(p.last_key - p.first_key) / 1e6 /
                                                       static_cast<double>(p.key_frames - 1)
                                                 : 0.0;
    zarn_log(LOG_NOTICE,
             "Recorder '%s': %.1f fps, %.0f kbit/s, key frame every %.1f s, %lld audio frames, %lld drops, "
             "lag %lld ms",
             objid_.c_str(), static_cast<double>(p.video_frames - 1) / seconds,
             static_cast<double>(p.bytes) * 8 / 1000 / seconds, key_interval, p.audio_frames,
             drops() - p.drops_at_start, p.max_lag_ms);
    p.started = false;
}

}  // namespace zarn::recorder
