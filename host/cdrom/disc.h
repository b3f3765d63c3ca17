#pragma once
// A CD in the host's drive, backed by an image file: an ISO image of 2048-byte data sectors, or a cue sheet
// naming one BIN file with data and audio tracks.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hostcd {

constexpr uint32_t BLOCK_SIZE = 2048;
constexpr uint32_t FRAMES_PER_SECOND = 75;
constexpr uint32_t LEAD_IN_FRAMES = 150;  // the 2-second offset between MSF times and LBAs

constexpr uint8_t CONTROL_AUDIO = 0x0;
constexpr uint8_t CONTROL_DATA = 0x4;

struct Track {
    uint8_t number;
    uint32_t start;        // LBA of INDEX 01
    uint8_t control;       // CONTROL field: CONTROL_DATA or CONTROL_AUDIO
    uint32_t sector_size;  // bytes per sector in the file: 2048 or 2352
    uint64_t file_offset;  // where the track's first sector starts in the file
};

class DiscError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a cue sheet says: the one BINARY file it names (as written) and its tracks, in order.
struct CueSheet {
    std::string file;
    std::vector<Track> tracks;
};

// Reads a cue sheet's text; throws DiscError naming the line of anything it cannot serve.
CueSheet parse_cue(std::string_view text);

class Disc {
public:
    static Disc from_iso(const std::filesystem::path& iso);
    static Disc from_cue(const std::filesystem::path& cue);

    uint32_t size() const { return size_; }  // in blocks, lead-out LBA
    const std::vector<Track>& tracks() const { return tracks_; }
    // The track that holds `lba`, or nullptr beyond the disc.
    const Track* track_at(uint32_t lba) const;
    const Track* track(uint8_t number) const;

    enum class Read { Ok, OutOfRange, NotData };
    // The 2048 user-data bytes of a data block.
    Read read_block(uint32_t lba, std::span<uint8_t, BLOCK_SIZE> out) const;
    // `count` blocks from `lba` into out (count x 2048 bytes), with one read of the file when they are
    // consecutive sectors of one data track; otherwise block by block. The first block that fails decides.
    Read read_blocks(uint32_t lba, uint32_t count, std::span<uint8_t> out) const;

private:
    Disc(std::filesystem::path file, std::vector<Track> tracks);

    std::vector<Track> tracks_;
    uint32_t size_ = 0;
    std::shared_ptr<std::ifstream> file_;
};

} // namespace hostcd
