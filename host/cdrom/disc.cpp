/*
 * Opens a CD image and serves its 2048-byte user-data blocks by LBA. An ISO becomes a single data
 * track, while a cue sheet is parsed into a track list with file offsets; both then go through the
 * private constructor, which works out the disc's size from the file's length. A read finds the
 * track for the LBA, turns the distance from its start into a file offset and seeks there. Copies
 * of a Disc share one stream, so every read sets the position itself. Problems while opening throw
 * DiscError; reads report theirs through the Read value.
 */
#include "host/cdrom/disc.h"

#include <cctype>
#include <iterator>
#include <sstream>

namespace hostcd {

namespace {

constexpr uint32_t RAW_SECTOR = 2352;
constexpr uint32_t MODE1_RAW_DATA_OFFSET = 16;  // sync and header in front of the user data

uint32_t msf_frames(const std::string& text, int line) {
    unsigned m = 0, s = 0, f = 0;
    char c1 = 0, c2 = 0;
    std::istringstream in(text);
    if (!(in >> m >> c1 >> s >> c2 >> f) || c1 != ':' || c2 != ':' || s > 59 || f > 74)
        throw DiscError("cue line " + std::to_string(line) + ": bad time \"" + text + "\"");
    // "00:02:16" gives 2 * 75 + 16 = 166. Cue times count from the start of the file, so no
    // lead-in is subtracted.
    return m * 60 * FRAMES_PER_SECOND + s * FRAMES_PER_SECOND + f;
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values, which a plain char above 7Fh can be; hence
    // the cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The FILE line's name: quoted (may hold blanks) or a single word.
std::string file_name(std::istringstream& in, int line) {
    in >> std::ws;
    std::string name;
    if (in.peek() == '"') {
        in.get();
        // Without a closing quote the name runs to the end of the line.
        std::getline(in, name, '"');
    } else {
        in >> name;
    }
    if (name.empty()) throw DiscError("cue line " + std::to_string(line) + ": FILE without a name");
    return name;
}

uint64_t image_bytes(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    if (ec) throw DiscError("cannot open " + p.string() + ": " + ec.message());
    return n;
}

} // namespace

Disc::Disc(std::filesystem::path file, std::vector<Track> tracks) : tracks_(std::move(tracks)) {
    uint64_t bytes = image_bytes(file);
    // The track list must not be empty: from_iso() passes one track and parse_cue() throws rather
    // than return none.
    const Track& last = tracks_.back();
    // Checked before the subtraction below, which is unsigned and would wrap.
    if (bytes < last.file_offset) throw DiscError(file.string() + " is shorter than its cue sheet says");
    // The last track runs to the end of the file: starting at LBA 1000 with 235200 bytes of
    // 2352-byte sectors left, it holds 100, so the size is 1100. A partial sector at the end is
    // not counted.
    size_ = uint32_t(last.start + (bytes - last.file_offset) / last.sector_size);
    if (size_ <= last.start) throw DiscError(file.string() + ": the last track holds no sector");
    file_ = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*file_) throw DiscError("cannot open " + file.string());
}

Disc Disc::from_iso(const std::filesystem::path& iso) {
    if (image_bytes(iso) < BLOCK_SIZE) throw DiscError(iso.string() + " holds no 2048-byte sector");
    return Disc(iso, {Track{1, 0, CONTROL_DATA, BLOCK_SIZE, 0}});
}

CueSheet parse_cue(std::string_view text) {
    std::istringstream in{std::string(text)};
    CueSheet sheet;
    std::vector<Track>& tracks = sheet.tracks;
    // Starts true so that the first TRACK is not refused for a predecessor without INDEX 01.
    bool index_seen = true;
    std::string row;
    for (int line = 1; std::getline(in, row); ++line) {
        std::istringstream words(row);
        std::string keyword;
        // Skips blank lines. The extraction also treats the CR of a CRLF line end as a blank, and
        // keywords not handled below are passed over.
        if (!(words >> keyword)) continue;
        keyword = upper(keyword);
        if (keyword == "FILE") {
            if (!sheet.file.empty()) throw DiscError("cue line " + std::to_string(line) + ": only one FILE is supported");
            sheet.file = file_name(words, line);
            std::string type;
            words >> type;
            // A FILE line without a type is accepted as BINARY.
            if (!type.empty() && upper(type) != "BINARY")
                throw DiscError("cue line " + std::to_string(line) + ": only BINARY files are supported, not " + type);
        } else if (keyword == "TRACK") {
            unsigned number = 0;
            std::string mode;
            if (sheet.file.empty() || !(words >> number >> mode) || number < 1 || number > 99)
                throw DiscError("cue line " + std::to_string(line) + ": bad TRACK");
            if (!index_seen) throw DiscError("cue line " + std::to_string(line) + ": track without INDEX 01");
            // The first track may carry any number from 1 to 99; each later one must be exactly
            // one higher.
            if (!tracks.empty() && number != tracks.back().number + 1u)
                throw DiscError("cue line " + std::to_string(line) + ": tracks out of order");
            mode = upper(mode);
            Track t{uint8_t(number), 0, CONTROL_DATA, 0, 0};
            if (mode == "MODE1/2048") t.sector_size = BLOCK_SIZE;
            else if (mode == "MODE1/2352") t.sector_size = RAW_SECTOR;
            else if (mode == "AUDIO") t.sector_size = RAW_SECTOR, t.control = CONTROL_AUDIO;
            else throw DiscError("cue line " + std::to_string(line) + ": unsupported track mode " + mode);
            tracks.push_back(t);
            index_seen = false;
        } else if (keyword == "INDEX") {
            unsigned index = 0;
            std::string time;
            if (tracks.empty() || !(words >> index >> time))
                throw DiscError("cue line " + std::to_string(line) + ": bad INDEX");
            if (index != 1) continue;  // pre-gap indices do not move the track start
            Track& t = tracks.back();
            t.start = msf_frames(time, line);
            if (tracks.size() == 1) {
                // The file begins at LBA 0, so an audio track whose INDEX 01 is at 00:02:00 starts
                // 150 * 2352 = 352800 bytes in.
                t.file_offset = uint64_t(t.start) * t.sector_size;
            } else {
                const Track& prev = tracks[tracks.size() - 2];
                if (t.start <= prev.start) throw DiscError("cue line " + std::to_string(line) + ": track starts go back");
                // Sector sizes can differ between tracks, so offsets build up track by track:
                // after 1000 sectors of 2048 bytes the next track starts at 2048000, whatever its
                // own size. This needs starts that strictly rise, which the check above ensures.
                t.file_offset = prev.file_offset + uint64_t(t.start - prev.start) * prev.sector_size;
            }
            index_seen = true;
        }
    }
    // The TRACK branch checks only the track before it, so a last track without INDEX 01 is caught
    // here.
    if (tracks.empty() || !index_seen) throw DiscError("no complete track");
    return sheet;
}

Disc Disc::from_cue(const std::filesystem::path& cue) {
    std::ifstream in(cue, std::ios::binary);
    if (!in) throw DiscError("cannot open " + cue.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CueSheet sheet;
    try {
        sheet = parse_cue(text);
    } catch (const DiscError& e) {
        throw DiscError(cue.string() + ": " + e.what());
    }
    // The image's name is taken relative to the cue sheet's folder; an absolute name replaces that
    // folder.
    return Disc(cue.parent_path() / sheet.file, std::move(sheet.tracks));
}

const Track* Disc::track_at(uint32_t lba) const {
    if (lba >= size_) return nullptr;
    const Track* found = nullptr;
    // Tracks are in ascending order, so the last one that starts at or before lba holds it. An LBA
    // before the first track's start finds none.
    for (const Track& t : tracks_)
        if (t.start <= lba) found = &t;
    return found;
}

const Track* Disc::track(uint8_t number) const {
    for (const Track& t : tracks_)
        if (t.number == number) return &t;
    return nullptr;
}

Disc::Read Disc::read_block(uint32_t lba, std::span<uint8_t, BLOCK_SIZE> out) const {
    const Track* t = track_at(lba);
    if (!t) return Read::OutOfRange;
    if (t->control != CONTROL_DATA) return Read::NotData;
    uint64_t at = t->file_offset + uint64_t(lba - t->start) * t->sector_size;
    // A raw sector wraps its user data, so the read begins 16 bytes in.
    if (t->sector_size == RAW_SECTOR) at += MODE1_RAW_DATA_OFFSET;
    // A read that hit the end of the file leaves error flags set, and with them the next seek and
    // read would fail.
    file_->clear();
    file_->seekg(std::streamoff(at));
    file_->read(reinterpret_cast<char*>(out.data()), BLOCK_SIZE);
    // A short read means that the file ends inside this block.
    return file_->gcount() == BLOCK_SIZE ? Read::Ok : Read::OutOfRange;
}

Disc::Read Disc::read_blocks(uint32_t lba, uint32_t count, std::span<uint8_t> out) const {
    if (count == 0) return Read::Ok;
    const Track* t = track_at(lba);
    uint64_t last = uint64_t(lba) + count - 1;
    // Tracks have no gaps between them, so if the first and last block lie in one track, all
    // between do too. Raw sectors are left out because their headers sit between the blocks. The
    // 64-bit last keeps lba + count from wrapping.
    if (t && t->control == CONTROL_DATA && t->sector_size == BLOCK_SIZE && last <= UINT32_MAX &&
        track_at(uint32_t(last)) == t) {
        std::streamsize bytes = std::streamsize(count) * BLOCK_SIZE;
        file_->clear();
        file_->seekg(std::streamoff(t->file_offset + uint64_t(lba - t->start) * BLOCK_SIZE));
        file_->read(reinterpret_cast<char*>(out.data()), bytes);
        if (file_->gcount() == bytes) return Read::Ok;
        // A file that ends early: the blocks it holds are read, the first it lacks is out of range.
    }
    for (uint32_t i = 0; i < count; ++i) {
        // After a short bulk read this starts again at the first block, to find which one fails.
        // Blocks copied before the failure stay in out.
        Read got = read_block(lba + i, std::span<uint8_t, BLOCK_SIZE>(out.data() + size_t(i) * BLOCK_SIZE, BLOCK_SIZE));
        if (got != Read::Ok) return got;
    }
    return Read::Ok;
}

} // namespace hostcd
