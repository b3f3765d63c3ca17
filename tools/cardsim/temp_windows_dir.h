#pragma once
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace cardsim {

// A Windows directory of its own for one run, removed afterwards.
struct TempWindowsDir {
    std::filesystem::path path;
    TempWindowsDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("cardsim-win-" + std::to_string(rd()) + std::to_string(rd()));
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
