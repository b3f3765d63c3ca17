#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>

namespace soundtest {

// A new, empty folder under the system's temporary directory, named for the test process; its owner
// removes it when done.
inline std::filesystem::path fresh_dir(const std::string& prefix) {
    static int n = 0;
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace soundtest
