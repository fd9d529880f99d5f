// Test support: a private temporary folder per test, so suites run in parallel without sharing files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files.hpp"

namespace zarn::test {

// Created under the system's temporary folder; removed with its contents at the end of the scope.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarn-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes a file (folders made as needed) and returns its path.
    std::string write(std::string_view name, std::string_view content) const {
        std::string path = *this / name;
        write_file(path, content);
        return path;
    }

  private:
    std::string path_;
};

}  // namespace zarn::test
