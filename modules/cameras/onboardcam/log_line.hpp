// A log line a pure part of the camera produces; the caller writes it to the host log.
#pragma once

#include <string>

namespace onboard {

struct LogLine {
    int level = 0;  // host log level (ERROR 4, WARNING 3, NOTICE 2)
    std::string text;

    bool operator==(const LogLine&) const = default;
};

}  // namespace onboard
