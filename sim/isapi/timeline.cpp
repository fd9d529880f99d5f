#include "timeline.hpp"

#include <jansson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace isapi_sim {

namespace {

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

// Wrapping from the last entry to the first must take some time, or a looped script of zero
// delays would spin without end.
constexpr std::chrono::microseconds kMinimumWrap{10'000};

[[noreturn]] void fail(const std::string& path, std::size_t line, const std::string& what) {
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

std::ifstream open_or_throw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open '" + path + "'");
    return in;
}

std::chrono::microseconds scaled(double seconds, double speed) {
    if (!(seconds > 0)) return std::chrono::microseconds{0};
    return std::chrono::microseconds{static_cast<long long>(std::llround(seconds / speed * 1e6))};
}

bool parse_int(std::string_view text, int& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<double> document_time(std::string_view document) {
    static constexpr std::string_view kOpen = "<dateTime>";
    auto start = document.find(kOpen);
    if (start == std::string_view::npos) return std::nullopt;
    start += kOpen.size();
    auto end = document.find('<', start);
    if (end == std::string_view::npos) return std::nullopt;
    return parse_iso8601(document.substr(start, end - start));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open '" + path.string() + "'");
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

}  // namespace

std::optional<double> parse_iso8601(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    if (!parse_int(text.substr(0, 4), year) || !parse_int(text.substr(5, 2), month) ||
        !parse_int(text.substr(8, 2), day) || !parse_int(text.substr(11, 2), hour) ||
        !parse_int(text.substr(14, 2), minute) || !parse_int(text.substr(17, 2), second)) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(19);
    double fraction = 0;
    if (!rest.empty() && rest.front() == '.') {
        std::size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        fraction = std::strtod(std::string(rest.substr(0, digits)).c_str(), nullptr);
        rest.remove_prefix(digits);
    }
    long offset_seconds = 0;
    if (rest == "Z" || rest.empty()) {
        offset_seconds = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh = 0, om = 0;
        if (!parse_int(rest.substr(1, 2), oh) || !parse_int(rest.substr(4, 2), om)) return std::nullopt;
        offset_seconds = (oh * 3600L + om * 60L) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    std::time_t seconds = timegm(&utc);
    return static_cast<double>(seconds - offset_seconds) + fraction;
}

Timeline load_replay(const std::string& path, double speed) {
    std::ifstream in = open_or_throw(path);
    Timeline timeline;
    std::optional<double> previous;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json_error_t error;
        JsonPtr object(json_loadb(line.data(), line.size(), 0, &error), &json_decref);
        if (!object || !json_is_object(object.get())) fail(path, number, "not a JSON object");
        const char* content = json_string_value(json_object_get(object.get(), "content"));
        if (!content) fail(path, number, "no \"content\" text");
        TimelineEntry entry;
        entry.document = content;
        std::optional<double> when;
        if (json_t* time = json_object_get(object.get(), "time"); json_is_number(time)) {
            when = json_number_value(time);
        } else {
            when = document_time(entry.document);
        }
        if (when && previous) entry.delay = scaled(*when - *previous, speed);
        if (when) previous = when;
        timeline.entries.push_back(std::move(entry));
    }
    if (timeline.entries.empty()) throw std::runtime_error("'" + path + "' holds no documents");
    timeline.wrap_delay = std::max(scaled(1.0, speed), kMinimumWrap);
    return timeline;
}

Timeline load_script(const std::string& path, double speed) {
    std::ifstream in = open_or_throw(path);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    Timeline timeline;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == '#') continue;
        long long milliseconds = 0;
        auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), milliseconds);
        if (ec != std::errc{} || end != first.data() + first.size() || milliseconds < 0) {
            fail(path, number, "expected a delay in milliseconds, not '" + first + "'");
        }
        TimelineEntry entry;
        entry.delay = scaled(static_cast<double>(milliseconds) / 1000.0, speed);
        std::string second;
        if (!(words >> second)) {
            fail(path, number, "expected 'DELAY EVENTTYPE EVENTSTATE [DESCRIPTION]' or 'DELAY @FILE.xml'");
        }
        if (second[0] == '@') {
            std::filesystem::path file = second.substr(1);
            if (file.empty()) fail(path, number, "'@' needs a file name");
            if (file.is_relative()) file = folder / file;
            try {
                entry.document = read_file(file);
            } catch (const std::runtime_error& e) {
                fail(path, number, e.what());
            }
        } else {
            AlertEvent event;
            event.type = second;
            if (!(words >> event.state)) fail(path, number, "'" + second + "' needs an event state");
            std::getline(words >> std::ws, event.description);
            entry.event = std::move(event);
        }
        timeline.entries.push_back(std::move(entry));
    }
    if (timeline.entries.empty()) throw std::runtime_error("'" + path + "' holds no events");
    timeline.wrap_delay = std::max(timeline.entries.front().delay, kMinimumWrap);
    return timeline;
}

}  // namespace isapi_sim
