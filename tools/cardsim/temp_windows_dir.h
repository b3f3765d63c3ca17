#pragma once
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace cardsim {

// A Windows directory of its own for one run, removed afterwards; `prefix` names it after the scenario.
struct TempWindowsDir {
    std::filesystem::path path;
    explicit TempWindowsDir(const std::string& prefix) {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempWindowsDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempWindowsDir(const TempWindowsDir&) = delete;
    TempWindowsDir& operator=(const TempWindowsDir&) = delete;
};

} // namespace cardsim
