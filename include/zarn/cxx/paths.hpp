// Where the host keeps its pid file and log file. The runner writes them and the watchdog reads them, so both
// derive the paths here and cannot drift apart.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zarn::paths {

#ifdef _WIN32
inline constexpr char separator = '\\';
inline constexpr std::string_view default_program_data_dir = "C:\\ProgramData";
#else
inline constexpr char separator = '/';
inline constexpr std::string_view default_program_data_dir = "/ProgramData";
#endif

// Appends each part to base with one separator between them (none doubled when base already ends in one).
inline std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
    std::string path(base);
    for (std::string_view part : parts) {
        if (!path.empty() && path.back() != separator) path += separator;
        path += part;
    }
    return path;
}

// The program-data base: ALLUSERSPROFILE, or the platform's default when it is unset or empty (an empty
// value would otherwise put the host's files at the root of the file system).
inline std::string program_data_dir() {
    const char* value = std::getenv("ALLUSERSPROFILE");
    if (value == nullptr || *value == '\0') return std::string(default_program_data_dir);
    return value;
}

inline std::string pid_file_path(std::string_view program_data) {
    return join(program_data, {"Corvane", "Brill", "var", "run", "zarn.pid"});
}

inline std::string log_file_path(std::string_view program_data) {
    return join(program_data, {"Corvane", "Brill", "var", "log", "zarn.log"});
}

inline std::string pid_file_path() {
    return pid_file_path(program_data_dir());
}
inline std::string log_file_path() {
    return log_file_path(program_data_dir());
}

}  // namespace zarn::paths
