/*
 * Checks the WAV reader and writer, with libsndfile as the independent source of input files.
 * make() writes a ramp and returns the file's bytes, so the same sound can go to the reader as a
 * path or as a buffer, whole or cut. read_all() drains the reader for the comparison. Refusals are
 * expected as wav::Error with a telling phrase, and the writer is tested by reading its file back.
 */
#include "tools/wav/wav.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The name holds only the process id, so two of these alive at once in one process would share a
// folder, and the first to go would delete the other's files. Each test makes just one.
struct Folder {
    fs::path dir = fs::temp_directory_path() / ("wav_test_" + std::to_string(::getpid()));
    Folder() { fs::create_directories(dir); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A file written by libsndfile in the given container and encoding, with `frames` frames of a ramp.
std::vector<uint8_t> make(const fs::path& path, int format, int channels, int frames) {
    SF_INFO info{};
    info.samplerate = 11025;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(size_t(frames * channels));
    // Sample 1 is 97, which a test below looks for; from sample 338 (32786) on the value no longer
    // fits a short and wraps to negative.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = short(i * 97);
    sf_writef_short(f, samples.data(), frames);
    // The file is complete only once closed, so this comes before it is read back.
    sf_close(f);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The block of 1000 bytes holds whole frames of 1, 2 or 4 bytes. That matters because a block
// shorter than a frame also reads as 0, which the loop takes for the end.
std::vector<uint8_t> read_all(wav::Reader& r) {
    std::vector<uint8_t> all, block(1000);
    while (size_t n = r.read(block)) all.insert(all.end(), block.begin(), block.begin() + std::ptrdiff_t(n));
    return all;
}

TEST(WavReader, PlainAndExtensiblePcmReadTheSameFromFileAndBuffer) {
    Folder f;
    auto plain = make(f.dir / "plain.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 3000);
    auto ext = make(f.dir / "ext.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 3000);
    auto from_file = wav::Reader::open(f.dir / "plain.wav");
    EXPECT_EQ(from_file->format().rate, 11025u);
    EXPECT_EQ(from_file->format().channels, 2);
    EXPECT_EQ(from_file->format().bits, 16);
    EXPECT_EQ(from_file->frames(), 3000u);
    EXPECT_TRUE(from_file->warning().empty());
    auto samples = read_all(*from_file);
    // 3000 frames of two 2-byte samples.
    ASSERT_EQ(samples.size(), 12000u);
    EXPECT_EQ(samples[2], 97);  // the second sample, little-endian
    EXPECT_EQ(samples[3], 0);
    for (const auto& bytes : {plain, ext}) {
        auto r = wav::Reader::open(bytes);
        EXPECT_EQ(r->format().bits, 16);
        EXPECT_EQ(read_all(*r), samples);
    }
    // Eight-bit PCM comes out unsigned, as the card takes it; a read shorter than a frame gives nothing.
    auto u8 = wav::Reader::open(make(f.dir / "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 10));
    EXPECT_EQ(u8->format().bits, 8);
    std::vector<uint8_t> one(1);
    // A stereo frame is 2 bytes here. The refused read must not use up anything either, as all 20
    // bytes are still expected afterwards.
    EXPECT_EQ(u8->read(one), 0u);
    auto bytes = read_all(*u8);
    ASSERT_EQ(bytes.size(), 20u);
    // The ramp starts at 0, and the middle of the unsigned range is 0x80.
    EXPECT_EQ(bytes[0], 0x80);
}

TEST(WavReader, ADataChunkCutShortGivesWhatItHoldsAndAWarning) {
    Folder f;
    auto whole = make(f.dir / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1000);
    // 44 bytes of header and 300 of the 1000 frames; the header still announces all 2000 bytes.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + 44 + 600);
    auto r = wav::Reader::open(cut);
    EXPECT_NE(r->warning().find("cut short"), std::string::npos);
    EXPECT_EQ(read_all(*r), std::vector<uint8_t>(whole.begin() + 44, whole.begin() + 44 + 600));
    // Cut inside a frame: the frames it holds whole, and not the bytes of the broken one.
    auto stereo = make(f.dir / "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000);
    // 603 bytes are 150 frames of 4 bytes and 3 bytes of the next.
    std::vector<uint8_t> broken(stereo.begin(), stereo.begin() + 44 + 603);
    auto b = wav::Reader::open(broken);
    EXPECT_EQ(b->frames(), 150u);
    EXPECT_EQ(read_all(*b), std::vector<uint8_t>(stereo.begin() + 44, stereo.begin() + 44 + 600));
}

TEST(WavReader, RefusalsSayWhatIsWrong) {
    Folder f;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;
    };
    const Case cases[] = {
        {"24-bit", make(f.dir / "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 100), "24 bit"},
        {"float", make(f.dir / "c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 100), "only 8-bit and 16-bit PCM"},
        {"three channels", make(f.dir / "d.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 3, 100), "3 channels"},
        {"not WAV", make(f.dir / "e.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 100), "not a WAV file"},
        {"no samples", make(f.dir / "g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0), "no samples"},
        {"garbage", std::vector<uint8_t>(100, 0x5A), "not a sound file"},
        {"nothing", {}, "not a sound file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            wav::Reader::open(c.bytes);
            // Reached only when open() did not throw. An exception of another type passes the
            // handler below and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const wav::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // The path form reports a file it cannot open with the same exception type.
    EXPECT_THROW(wav::Reader::open(f.dir / "missing.wav"), wav::Error);
}

TEST(WavWriter, WritesAFileTheReaderReadsBack) {
    Folder f;
    std::vector<uint8_t> samples;
    // The values wrap at 256; 1000 bytes make 250 frames of 4 bytes.
    for (int i = 0; i < 1000; ++i) samples.push_back(uint8_t(i));
    {
        wav::Writer w(f.dir / "out.wav", {22050, 2, 16});
        w.write(std::span(samples).first(501));  // pieces that split a frame
        // The first piece ended one byte into a frame and this one brings it to three, so only the
        // last write completes it.
        w.write(std::span(samples).subspan(501, 2));
        w.write(std::span(samples).subspan(503));
        w.close();
    }
    auto r = wav::Reader::open(f.dir / "out.wav");
    EXPECT_EQ(r->format().rate, 22050u);
    EXPECT_EQ(read_all(*r), samples);
    // The constructor itself must throw when the folder is not there, before any write.
    EXPECT_THROW(wav::Writer(f.dir / "no" / "such" / "dir.wav", {22050, 1, 8}), wav::Error);
}

} // namespace
