// cardsim play and record as a user runs them, on files made with sox.
#include "tools/wav/wav.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// `rc` is the exit code, or -1 when the command could not be started or did not exit normally.
// `out` holds standard output and standard error together, so a test finds a message on whichever
// stream it was written.
struct Outcome {
    int rc;
    std::string out;
};

// Reads the pipe to its end before pclose(), since closing it early could end the command by
// SIGPIPE while it still writes. pclose() then gives the status that the exit code is taken from.
Outcome run(const std::string& args) {
    std::string cmd = std::string(CARDSIM_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Outcome r{-1, ""};
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    int status = pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A folder that lives as long as the object. The process id separates test processes that run side
// by side, and the counter separates the folders made within one process.
struct Folder {
    fs::path dir;
    Folder() {
        static int n = 0;
        dir = fs::temp_directory_path() / ("cardsim_sound_test_" + std::to_string(::getpid()) + "_" +
                                           std::to_string(++n));
        fs::create_directories(dir);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // `/` binds tighter than `+`, so "record " + f / "in.wav" joins the finished path to the
    // command without brackets.
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

// A sox tone: `format` is what comes before the file name ("-r 11025 -c 1 -b 8").
void sox(const std::string& format, const std::string& path, const std::string& seconds = "0.3") {
    std::string cmd = "sox -n " + format + " " + path + " synth " + seconds + " sine 440 2>&1";
    // A failed ASSERT leaves only this function; the calling test goes on, without a usable input
    // file.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The sample bytes alone, read block by block until the reader gives 0, so that two files compare
// without their headers.
std::vector<uint8_t> samples(const std::string& path) {
    auto r = wav::Reader::open(fs::path(path));
    std::vector<uint8_t> all, block(4096);
    while (size_t n = r->read(block)) all.insert(all.end(), block.begin(), block.begin() + std::ptrdiff_t(n));
    return all;
}

// With no --bits, --channels or --rate the recording has to take its format from the input, and
// only then can the samples match byte for byte.
TEST(CardsimRecord, GivesBackTheSamplesOfASoxFileInEachFormatTheCardRecords) {
    const char* formats[] = {"-r 11025 -c 1 -b 8", "-r 22050 -c 2 -b 8", "-r 22050 -c 1 -b 16", "-r 44100 -c 2 -b 16",
                           "-r 8000 -c 1 -b 16"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        // A fresh folder for each format, so that a recording left by the one before cannot pass
        // for this one's.
        Folder f;
        sox(format, f / "in.wav");
        Outcome r = run("record " + f / "in.wav" + " --out " + f / "rec.wav");
        EXPECT_EQ(r.rc, 0) << r.out;
        auto in = wav::Reader::open(fs::path(f / "in.wav"));
        auto rec = wav::Reader::open(fs::path(f / "rec.wav"));
        EXPECT_EQ(rec->format().rate, in->format().rate);
        EXPECT_EQ(rec->format().channels, in->format().channels);
        EXPECT_EQ(rec->format().bits, in->format().bits);
        EXPECT_EQ(samples(f / "rec.wav"), samples(f / "in.wav"));
    }
}

TEST(CardsimRecord, RecordsInTheFormatAskedForAndRefusesAnotherRate) {
    Folder f;
    sox("-r 22050 -c 2 -b 16", f / "in.wav");
    Outcome r = run("record " + f / "in.wav" + " --out " + f / "rec.wav --bits 8 --channels 1");
    EXPECT_EQ(r.rc, 0) << r.out;
    auto rec = wav::Reader::open(fs::path(f / "rec.wav"));
    EXPECT_EQ(rec->format().bits, 8);
    EXPECT_EQ(rec->format().channels, 1);
    // Frames and not bytes are compared: a frame shrinks from 4 bytes to 1, but at the same rate
    // their number has to stay.
    EXPECT_EQ(rec->frames(), wav::Reader::open(fs::path(f / "in.wav"))->frames());

    r = run("record " + f / "in.wav" + " --out " + f / "other.wav --rate 11025");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("resampling"), std::string::npos) << r.out;
    // The refusal must come without leaving an output file behind.
    EXPECT_FALSE(fs::exists(f / "other.wav"));
}

// The played file starts with the input's samples and holds nothing but silence after them.
void expect_whole(const std::string& played, const std::string& input, uint8_t silence) {
    auto p = samples(played), in = samples(input);
    // Has to stop here when the output is shorter, because std::equal below would read past its
    // end.
    ASSERT_GE(p.size(), in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), p.begin()));
    // The caller names the silent byte, as it depends on the depth: 0x80 for unsigned 8-bit
    // samples, 0x00 for signed 16-bit ones.
    EXPECT_TRUE(std::all_of(p.begin() + std::ptrdiff_t(in.size()), p.end(), [&](uint8_t b) { return b == silence; }));
}

TEST(CardsimPlay, EnhancedWithAVolumeChangeAndADosProgramWritesTheWholeFile) {
    Folder f;
    sox("-r 22050 -c 2 -b 16", f / "in.wav", "2");
    Outcome r = run("play " + f / "in.wav" + " --enhanced --aux-volume 8 --dos-program --out " + f / "out.wav");
    EXPECT_EQ(r.rc, 0) << r.out;
    // These two texts show that the mixer was written and the DOS program got its answer, so the
    // comparison at the end covers a run with both in it.
    EXPECT_NE(r.out.find("mixer 32h = 40h"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read FFh; it was told: \"Unable to play sound - the MIRFO is in use by another "
                         "application.\""),
              std::string::npos)
        << r.out;
    expect_whole(f / "out.wav", f / "in.wav", 0x00);
}

TEST(CardsimPlay, ExtensibleLongAndCutShortFilesPlay) {
    Folder f;
    // 20 s at 11025 Hz and one byte a sample make 220500 bytes.
    sox("-r 11025 -c 1 -b 8", f / "long.wav", "20");  // far more than the driver's blocks hold
    Outcome r = run("play " + f / "long.wav" + " --out " + f / "long_out.wav");
    EXPECT_EQ(r.rc, 0) << r.out;
    expect_whole(f / "long_out.wav", f / "long.wav", 0x80);

    sox("-r 22050 -c 2 -b 16", f / "plain.wav");
    // The same samples in the extensible form, which sox writes only for more channels or deeper samples.
    {
        SF_INFO info{};
        SNDFILE* in = sf_open((f / "plain.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr);
        // 0.3 s at 22050 Hz are 6615 frames, so 13230 values for the two channels.
        std::vector<short> pcm(size_t(info.frames * info.channels));
        sf_readf_short(in, pcm.data(), info.frames);
        sf_close(in);
        SF_INFO ext_info{};
        ext_info.samplerate = info.samplerate;
        ext_info.channels = info.channels;
        // Only the container differs from plain.wav, which can therefore serve as the expected
        // samples below.
        ext_info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
        SNDFILE* ext = sf_open((f / "ext.wav").c_str(), SFM_WRITE, &ext_info);
        ASSERT_NE(ext, nullptr);
        ASSERT_EQ(sf_writef_short(ext, pcm.data(), info.frames), info.frames);
        // Closing completes the file, so it has to come before cardsim opens it.
        sf_close(ext);
    }
    r = run("play " + f / "ext.wav" + " --out " + f / "ext_out.wav");
    EXPECT_EQ(r.rc, 0) << r.out;
    expect_whole(f / "ext_out.wav", f / "plain.wav", 0x00);

    std::vector<uint8_t> bytes;
    {
        std::ifstream in(f / "plain.wav", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // After a 44-byte header this keeps 5000 bytes of samples, 1250 whole frames, while the header
    // still announces 26460 bytes. The temporary stream closes at the end of the statement, before
    // the command runs.
    std::ofstream(f / "cut.wav", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 5044);
    r = run("play " + f / "cut.wav" + " --out " + f / "cut_out.wav");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("warning:"), std::string::npos) << r.out;
    // The expected samples come from the cut file itself: what is left of it must be played in
    // full.
    expect_whole(f / "cut_out.wav", f / "cut.wav", 0x00);
}

TEST(CardsimPlay, ARefusedFileWritesNoOutputAndSaysWhy) {
    // One folder serves all the cases, as none of them may create out.wav; if one did, those after
    // it would fail too.
    Folder f;
    struct Case {
        std::string format, name, says;
    };
    // `says` is a piece of the expected message, so a file refused for some other reason fails the
    // test.
    const Case cases[] = {
        {"-r 22050 -c 1 -b 24", "deep.wav", "24 bit"},
        {"-r 22050 -c 1 -b 16 -t aiff", "tone.aiff", "not a WAV file"},
        {"-r 48000 -c 2 -b 16", "fast.wav", "the driver refuses 48000 Hz"},
        {"-r 22050 -c 4 -b 16", "four.wav", "4 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sox(c.format, f / c.name);
        Outcome r = run("play " + f / c.name + " --out " + f / "out.wav");
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(f / "out.wav"));
    }
    // For a missing file only the exit code and the absence of output are checked, not the
    // wording.
    Outcome r = run("play " + f / "missing.wav" + " --out " + f / "out.wav");
    EXPECT_EQ(r.rc, 1);
    EXPECT_FALSE(fs::exists(f / "out.wav"));
}

} // namespace
