// Test support: files of the build and source trees, reading and writing whole files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace zarn::test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, std::string_view text) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary) << text;
}

#ifdef ZARN_BUILD_DIR
// A file of the build tree ("bin/zarn", "modules/mod_urlcam.so").
inline std::string build_path(std::string_view relative) {
    return std::string(ZARN_BUILD_DIR) + "/" + std::string(relative);
}
#endif
#ifdef ZARN_FIXTURES_DIR
// A file of tests/fixtures.
inline std::string fixture_path(std::string_view relative) {
    return std::string(ZARN_FIXTURES_DIR) + "/" + std::string(relative);
}
#endif
#ifdef ZARN_SOURCE_DIR
inline std::string source_path(std::string_view relative) {
    return std::string(ZARN_SOURCE_DIR) + "/" + std::string(relative);
}
#endif

}  // namespace zarn::test
