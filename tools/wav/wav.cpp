/*
 * Reads and writes PCM WAV files through libsndfile, moving the sample bytes as stored, with no
 * conversion. Both ways of opening a reader fill an Impl and pass it to one private constructor,
 * which does the checking, so a failed open and an unsuitable format both end in an Error. Reading
 * then hands out whole frames until none are left. Writing holds bytes back until they make whole
 * frames, and close() is the call that reports a failure to finish the file, since the destructor
 * drops that result.
 */
#include "tools/wav/wav.h"

#include <sndfile.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace wav {

namespace {

// The memory a buffer is read from (the reader's own copy), as libsndfile's virtual I/O sees it.
struct Memory {
    std::vector<uint8_t> bytes;
    sf_count_t at = 0;
};

sf_count_t mem_length(void* user) { return sf_count_t(static_cast<Memory*>(user)->bytes.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<Memory*>(user);
    sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? sf_count_t(m->bytes.size()) : 0;
    sf_count_t to = base + offset;
    // The end itself is a valid position: in 100 bytes, SEEK_END with -8 gives 92 and with 0 gives
    // 100, while 101 is refused and leaves the position as it was.
    if (to < 0 || to > sf_count_t(m->bytes.size())) return -1;
    return m->at = to;
}

sf_count_t mem_read(void* dst, sf_count_t count, void* user) {
    auto* m = static_cast<Memory*>(user);
    sf_count_t n = std::min(count, sf_count_t(m->bytes.size()) - m->at);
    if (n <= 0) return 0;
    std::memcpy(dst, m->bytes.data() + m->at, size_t(n));
    m->at += n;
    return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t mem_tell(void* user) { return static_cast<Memory*>(user)->at; }

std::string subtype_name(int format) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    // Masking off the container bits makes the lookup name the encoding; it needs no open file,
    // hence the null handle.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
    return "an unknown encoding";
}

// libsndfile logs a data chunk whose length runs past the end of the file as "data : N (should be M)".
bool data_cut_short(SNDFILE* f) {
    char log[8192] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("data") && line.find("(should be") != std::string::npos) return true;
    return false;
}

} // namespace

// libsndfile keeps pointers into this object, so it lives on the heap and stays put while its
// ownership moves. The destructor body closes the file before the members it reads from are
// destroyed.
struct Reader::Impl {
    Memory memory;
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    SNDFILE* file = nullptr;
    ~Impl() {
        if (file) sf_close(file);
    }
};

Reader::Reader(std::unique_ptr<Impl> impl, const std::string& name) : impl_(std::move(impl)) {
    SF_INFO& i = impl_->info;
    // This check comes first because the info means nothing after a failed open; with no handle,
    // the null argument asks for the error of that open. A throw from here on still closes any
    // open file, as impl_ is already built.
    if (!impl_->file) throw Error(name + " is not a sound file libsndfile reads: " + sf_strerror(nullptr));
    int major = i.format & SF_FORMAT_TYPEMASK, sub = i.format & SF_FORMAT_SUBMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) throw Error(name + " is not a WAV file");
    if (sub != SF_FORMAT_PCM_U8 && sub != SF_FORMAT_PCM_16)
        throw Error(name + " holds " + subtype_name(i.format) + "; only 8-bit and 16-bit PCM can be played");
    if (i.channels < 1 || i.channels > 2)
        throw Error(name + " has " + std::to_string(i.channels) + " channels; the card plays 1 or 2");
    format_ = {uint32_t(i.samplerate), uint16_t(i.channels), uint16_t(sub == SF_FORMAT_PCM_U8 ? 8 : 16)};
    frames_ = uint64_t(i.frames);
    if (frames_ == 0) throw Error(name + " holds no samples");
    if (data_cut_short(impl_->file))
        warning_ = name + ": the data chunk is cut short; it holds " + std::to_string(frames_) + " sample frames";
}

// Defined here, where Impl is complete, because unique_ptr must be able to delete it.
Reader::~Reader() = default;

std::unique_ptr<Reader> Reader::open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->file = sf_open(path.c_str(), SFM_READ, &impl->info);
    return std::unique_ptr<Reader>(new Reader(std::move(impl), path.string()));
}

std::unique_ptr<Reader> Reader::open(std::span<const uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    // The copy must come before the open, which already calls the callbacks to parse the header.
    impl->memory.bytes.assign(bytes.begin(), bytes.end());
    impl->file = sf_open_virtual(&impl->io, SFM_READ, &impl->info, &impl->memory);
    return std::unique_ptr<Reader>(new Reader(std::move(impl), "the WAV data"));
}

// Raw reads give the samples as the file stores them, which for these two encodings is the card's form.
size_t Reader::read(std::span<uint8_t> out) {
    // Rounds down to whole frames: with 4-byte frames, room for 10 bytes asks for 8. The
    // constructor's checks keep the divisor from being zero.
    size_t want = out.size() / format_.block_align() * format_.block_align();
    if (want == 0) return 0;
    sf_count_t n = sf_read_raw(impl_->file, out.data(), sf_count_t(want));
    // A data chunk cut inside a frame ends with part of one, which is no sample to play.
    return n > 0 ? size_t(n) / format_.block_align() * format_.block_align() : 0;
}

Writer::Writer(const std::filesystem::path& path, const Format& f) : path_(path), align_(f.block_align()) {
    SF_INFO info{};
    info.samplerate = int(f.rate);
    info.channels = f.channels;
    info.format = SF_FORMAT_WAV | (f.bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) throw Error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
}

Writer::~Writer() {
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
}

// Samples may come in pieces that split a frame; the piece of a frame waits for the rest.
void Writer::write(std::span<const uint8_t> samples) {
    partial_.insert(partial_.end(), samples.begin(), samples.end());
    // With 4-byte frames, a piece of 5 bytes writes 4 and keeps 1; 3 more then complete the next
    // frame.
    size_t n = partial_.size() / align_ * align_;
    if (n == 0) return;
    if (sf_write_raw(static_cast<SNDFILE*>(file_), partial_.data(), sf_count_t(n)) != sf_count_t(n))
        throw Error("cannot write " + path_.string() + ": " + sf_strerror(static_cast<SNDFILE*>(file_)));
    partial_.erase(partial_.begin(), partial_.begin() + std::ptrdiff_t(n));
}

void Writer::close() {
    if (file_ && sf_close(static_cast<SNDFILE*>(file_)) != 0) {
        // The handle is spent even when closing fails, so it is cleared before the throw, or the
        // destructor would close it again.
        file_ = nullptr;
        throw Error("cannot finish " + path_.string());
    }
    file_ = nullptr;
}

} // namespace wav
