#pragma once
// Disc images for tests, made by a real ISO tool at test time, and the tool's own account of them as the
// oracle. A missing tool skips the test, except under CI=true, where it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace testdisc {

namespace fs = std::filesystem;

inline bool tool_available(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// GTEST_SKIP or a failure, when the ISO tool is missing. Use as: if (!require_iso_tool()) return;
#define TESTDISC_REQUIRE_ISO_TOOL()                                                                  \
    do {                                                                                             \
        if (!::testdisc::tool_available("genisoimage")) {                                            \
            const char* ci = std::getenv("CI");                                                      \
            if (ci && std::string(ci) == "true") FAIL() << "genisoimage is not installed";           \
            GTEST_SKIP() << "genisoimage is not installed";                                          \
        }                                                                                            \
    } while (0)

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "cdimg-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An ISO image holding the given files (names in upper case 8.3 so that the listing shows them plainly).
struct IsoImage {
    fs::path iso;
    uint32_t volume_blocks = 0;              // "Volume size is" of the tool's report
    std::map<std::string, uint32_t> extent;  // file name -> first block, from the tool's listing
};

inline IsoImage make_iso(const TempDir& dir, const std::map<std::string, std::vector<uint8_t>>& files) {
    fs::path src = dir.path() / "src";
    fs::create_directories(src);
    for (const auto& [name, bytes] : files) write_file(src / name, bytes);
    IsoImage img;
    img.iso = dir.path() / "disc.iso";
    std::string cmd = "genisoimage -quiet -V TESTDISC -o '" + img.iso.string() + "' '" + src.string() + "' 2>&1";
    std::string out = run(cmd);
    if (!fs::exists(img.iso)) throw std::runtime_error("genisoimage failed: " + out);
    std::string info = run("isoinfo -d -i '" + img.iso.string() + "'");
    std::smatch m;
    if (std::regex_search(info, m, std::regex("Volume size is: (\\d+)"))) img.volume_blocks = uint32_t(std::stoul(m[1]));
    std::string listing = run("isoinfo -l -i '" + img.iso.string() + "'");
    std::regex row("\\[\\s*(\\d+)\\s+[0-9a-fA-F]+\\]\\s+([^;\\s]+)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row); it != std::sregex_iterator(); ++it)
        img.extent[(*it)[2]] = uint32_t(std::stoul((*it)[1]));
    return img;
}

// A cue sheet over one BIN file: track 1 is the ISO image as MODE1/2048 sectors, followed by audio tracks of
// the given lengths in 2352-byte sectors (each sample byte the low byte of its sector number).
inline fs::path make_mixed_cue(const TempDir& dir, const fs::path& iso, const std::vector<uint32_t>& audio_sectors) {
    std::vector<uint8_t> bin = read_file(iso);
    uint32_t data_sectors = uint32_t(bin.size() / 2048);
    std::string cue = "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n";
    uint32_t at = data_sectors;
    for (size_t i = 0; i < audio_sectors.size(); ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "  TRACK %02zu AUDIO\n    INDEX 01 %02u:%02u:%02u\n", i + 2, at / 4500,
                      at / 75 % 60, at % 75);
        cue += line;
        for (uint32_t s = 0; s < audio_sectors[i]; ++s) bin.insert(bin.end(), 2352, uint8_t(at + s));
        at += audio_sectors[i];
    }
    write_file(dir.path() / "mixed.bin", bin);
    fs::path cue_path = dir.path() / "mixed.cue";
    std::ofstream(cue_path) << cue;
    return cue_path;
}

} // namespace testdisc
