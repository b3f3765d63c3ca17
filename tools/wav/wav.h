#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace wav {

// A file refused or a failure to write; the text names what is wrong.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Samples as the sound card moves them: 8-bit unsigned or 16-bit signed little-endian, channels interleaved.
struct Format {
    uint32_t rate = 0;
    uint16_t channels = 0, bits = 0;
    uint16_t block_align() const { return uint16_t(channels * bits / 8); }
};

// A WAV file, in the plain or the extensible form, holding 8-bit or 16-bit PCM, read through libsndfile in
// blocks from a file or from bytes in memory (which the reader copies). Anything else is refused with an
// Error that says why.
class Reader {
public:
    static std::unique_ptr<Reader> open(const std::filesystem::path& path);
    static std::unique_ptr<Reader> open(std::span<const uint8_t> bytes);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const Format& format() const { return format_; }
    uint64_t frames() const { return frames_; }
    // Up to `out.size()` bytes of samples, whole frames only; 0 at the end of the data.
    size_t read(std::span<uint8_t> out);
    // Set when the data chunk is shorter than its header says; the samples read are the ones it holds.
    const std::string& warning() const { return warning_; }

    struct Impl;

private:
    explicit Reader(std::unique_ptr<Impl> impl, const std::string& name);
    std::unique_ptr<Impl> impl_;
    Format format_;
    uint64_t frames_ = 0;
    std::string warning_;
};

// A plain PCM WAV file written as the samples come; the header's lengths are made right at close.
class Writer {
public:
    Writer(const std::filesystem::path& path, const Format& f);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void write(std::span<const uint8_t> samples);
    void close();

private:
    void* file_ = nullptr;  // the SNDFILE
    std::filesystem::path path_;
    uint16_t align_;
    std::vector<uint8_t> partial_;  // the start of a frame whose rest has not come yet
};

} // namespace wav
