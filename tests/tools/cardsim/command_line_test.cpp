// cardsim's command line as a user meets it: help for every subcommand, bad arguments refused with exit status 2
// and one line naming the option, a failing operation with exit status 1 and what failed, and the demo's files.
#include "scenario.h"
#include "tools/wav/wav.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Adds two helpers to the scenario fixture. output() reads stdout.txt afresh at each call, so take
// its text right after the run it belongs to and before starting another.
class CommandLineTest : public cardsimtest::ScenarioTest {
protected:
    std::string output() {
        auto o = cardsimtest::read_file(dir / "stdout.txt");
        return {o.begin(), o.end()};
    }
    // An ISO image of `blocks` 2048-byte blocks of zeros.
    fs::path iso(unsigned blocks) {
        // The name is fixed, so a test has one disc at a time and a second call writes to the same
        // path.
        fs::path p = dir / "disc.iso";
        write_file(p, std::vector<uint8_t>(size_t(blocks) * 2048));
        return p;
    }
};

// The help test and the unknown-option test both walk this list. A new subcommand belongs here and
// in the help test's own table, since nothing compares the two; if it has required arguments it
// also needs an entry in `needs`.
const char* const SUBCOMMANDS[] = {"demo",         "cdrom",       "clksync",    "display-demo", "display-dib",
                                   "display-start", "ipx-hub",    "lptchk",     "net-client",   "net-console",
                                   "net-demo",      "net-server", "planar-demo", "planar-dib", "planar-start",
                                   "play",          "record",     "spktest"};

TEST_F(CommandLineTest, HelpListsEverySubcommandAndEachItsOptionsWithTheirDefaults) {
    ASSERT_EQ(run("--help"), 0);
    std::string top = output();
    // The line break and two spaces in front tie the match to the start of a list line. Without
    // them "demo " would also be found inside "net-demo ", and a missing entry would go unnoticed.
    for (const char* c : SUBCOMMANDS) EXPECT_NE(top.find(std::string("\n  ") + c + " "), std::string::npos) << c;

    struct Case {
        const char* command;
        std::vector<const char*> shows;
    };
    // Each string is looked for on its own, anywhere in the help text. An option and its default
    // are tied together only where they are written as one string, as in "--out DIR=demo-out".
    const Case cases[] = {
        {"demo", {"--out DIR=demo-out"}},
        {"cdrom", {"IMAGE", "--cue", "--out", "--read", "--count", "=1", "--toc", "--port-mode"}},
        {"clksync", {"--rtc", "=12:30:15"}},
        {"display-demo", {"--out", "REQUIRED", "--bpp", "{4,8,16,32}=8", "--palettised", "--build", "=2.17"}},
        {"display-dib", {"FILE.bmp", "--out", "--get", "--bpp", "--palettised", "--at", "--clip", "--rle"}},
        {"display-start", {"--build", "--bpp", "--palettised", "--port-mode", "--host-version"}},
        {"ipx-hub", {"--port", "=213", "--seconds", "=0"}},
        {"lptchk", {"--lpt", "=loopback"}},
        {"net-client", {"--server", "REQUIRED", "--local", "--port", "COMMAND"}},
        {"net-console", {"--keys", "=alt+shift+n,1", "--share"}},
        {"net-demo", {"--share"}},
        {"net-server", {"--share", "--port", "--seconds", "=60", "--printer-out", "--connections", "=4"}},
        {"planar-demo", {"--build", "=800x600", "--out"}},
        {"planar-dib", {"FILE.bmp", "--out", "=planar-dib.png", "--via", "=screen", "--save", "--rle"}},
        {"planar-start", {"--build", "=800x600", "--out", "--log"}},
        {"play", {"FILE.wav", "--out", "--enhanced", "--aux-volume", "--dos-program"}},
        {"record", {"IN.wav", "--out", "--rate", "--bits", "--channels"}},
        {"spktest", {"--key-at", "=3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Help must win over missing arguments: display-demo requires --out, yet with --help alone
        // it has to exit 0.
        ASSERT_EQ(run(std::string(c.command) + " --help"), 0);
        std::string help = output();
        EXPECT_NE(help.find(std::string("Usage: cardsim ") + c.command), std::string::npos) << help;
        for (const char* s : c.shows) EXPECT_NE(help.find(s), std::string::npos) << s << "\n" << help;
    }
}

// Exit status 2 and one line on standard error naming the option, never an exception's name.
void expect_refused(int rc, const std::string& errors, const std::string& args, const std::string& names) {
    SCOPED_TRACE(args);
    EXPECT_EQ(rc, 2);
    // Exactly one line break means that a usage text printed after the message would fail the
    // test, as would a message without its final newline.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find(names), std::string::npos) << errors;
    // The standard conversion functions commonly put their own name in the exception text, so
    // "stoul" in the output betrays an exception that was printed as it came instead of being
    // turned into a message about the option.
    for (const char* raw : {"std::", "stoul", "stoi", "stod", "bad_alloc", "basic_string"})
        EXPECT_EQ(errors.find(raw), std::string::npos) << errors;
}

TEST_F(CommandLineTest, EverySubcommandRefusesAnUnknownOption) {
    // What each subcommand needs besides, so that the unknown option is what it refuses.
    const std::string bmp = (cardsimtest::DATA / "colours16.bmp").string();
    // The values only have to get past the check for required arguments. play and record are
    // handed a bitmap, which works because the unknown option must be reported before the content
    // of the file matters.
    const std::vector<std::pair<std::string, std::string>> needs = {
        {"display-demo", "--out x.png"}, {"display-dib", bmp + " --out x.png"}, {"net-client", "--server 0123456789ab:4500 dir"},
        {"net-server", "--share " + dir.string()}, {"planar-dib", bmp}, {"play", bmp}, {"record", bmp + " --out x.wav"},
    };
    for (const char* c : SUBCOMMANDS) {
        std::string args = c;
        for (const auto& [command, given] : needs)
            if (command == c) args += " " + given;
        args += " --no-such-option";
        std::string errors;
        // expect_refused takes `errors` by reference, so it sees what run() stored whichever
        // argument is evaluated first. Passed by value, the string might be copied while still
        // empty.
        expect_refused(run(args, &errors), errors, args, "--no-such-option");
    }
    std::string errors;
    expect_refused(run("no-such-command", &errors), errors, "no-such-command", "no-such-command");
    // With an empty command line there is nothing to show in the trace, so "(nothing)" takes its
    // place there; it is not passed to the program.
    expect_refused(run("", &errors), errors, "(nothing)", "a command is needed");
    expect_refused(run("--version", &errors), errors, "--version", "--version");
    expect_refused(run("display-demo -x", &errors), errors, "display-demo -x", "-x");
}

TEST_F(CommandLineTest, MalformedOutOfRangeAndMissingValuesAreRefusedNamingTheOption) {
    // The disc, the bitmap and the shared directory exist, so a case that uses them properly is
    // refused for its bad option and not for a missing file.
    const std::string disc = iso(16).string(), bmp = (cardsimtest::DATA / "colours16.bmp").string();
    const std::string png = (dir / "x.png").string(), share = dir.string();
    struct Case {
        std::string args, names;
    };
    // Many values sit just past a limit: 4294967296 is one more than 32 bits hold, and 65536 one
    // more than 16 bits hold. With --read 4294967295 --count 2 the first block still fits but the
    // second would be 4294967296, so --count is the option to name. Some options are refused for
    // the company they keep: --aux-volume 32 fails even with --enhanced, while 3 fails without it.
    const Case cases[] = {
        {"cdrom " + disc + " --read 4294967296 --out " + png, "--read"},
        {"cdrom " + disc + " --read -1 --out " + png, "--read"},
        {"cdrom " + disc + " --read abc --out " + png, "--read"},
        {"cdrom " + disc + " --read 1 --count 0 --out " + png, "--count"},
        {"cdrom " + disc + " --read 1 --count 99999999999 --out " + png, "--count"},
        {"cdrom " + disc + " --read 4294967295 --count 2 --out " + png, "--count"},
        {"cdrom " + disc + " --read 1", "--out"},
        {"cdrom " + disc + " --read", "--read"},
        {"cdrom --toc", "IMAGE"},
        {"clksync --rtc 24:00:00", "--rtc"},
        {"clksync --rtc 12:30", "--rtc"},
        {"display-demo", "--out"},
        {"display-demo --out", "--out"},
        {"display-demo --out " + png + " --bpp 24", "--bpp"},
        {"display-demo --out " + png + " --bpp eight", "--bpp"},
        {"display-demo --out " + png + " --bpp 16 --palettised", "--palettised"},
        {"display-demo --out " + png + " --build 3.0", "--build"},
        {"display-dib " + bmp, "--out"},
        {"display-dib --out " + png, "FILE.bmp"},
        {"display-dib " + bmp + " --out " + png + " --get " + png, "--get"},
        {"display-dib " + bmp + " --out " + png + " --at 1", "--at"},
        {"display-dib " + bmp + " --out " + png + " --at 1,2,3", "--at"},
        {"display-dib " + bmp + " --out " + png + " --at 1,x", "--at"},
        {"display-dib " + bmp + " --out " + png + " --clip 0,0,40000,10", "--clip"},
        {"display-dib " + bmp + " --out " + png + " --rle", "--rle"},
        {"display-start --bpp 7", "--bpp"},
        {"display-start --host-version 12345", "--host-version"},
        {"display-start --host-version xyz", "--host-version"},
        {"ipx-hub --port 65536", "--port"},
        {"ipx-hub --seconds -1", "--seconds"},
        {"lptchk --lpt printer", "--lpt"},
        {"net-client --local " + share + " dir", "--server"},
        {"net-client --server 0123456789ab --local " + share + " dir", "--server"},
        {"net-client --server 0123456789ab:45zz --local " + share + " dir", "--server"},
        {"net-client --server 0123456789ab:4500 --local " + share, "COMMAND"},
        {"net-client --server 0123456789ab:4500 --local " + share + " --port 0 dir", "--port"},
        {"net-client --server 0123456789ab:4500 --local " + share + "/none dir", "--local"},
        {"net-console --keys alt+nothing", "--keys"},
        {"net-console --share " + share + "/none", "--share"},
        {"net-demo --share " + share + "/none", "--share"},
        {"net-server", "--share"},
        {"net-server --share " + share + " --port 0", "--port"},
        {"net-server --share " + share + " --seconds 0", "--seconds"},
        {"net-server --share " + share + " --connections 0", "--connections"},
        {"net-server --share " + share + " --connections 65536", "--connections"},
        {"planar-demo --build V01", "--build"},
        {"planar-dib " + bmp + " --via printer", "--via"},
        {"planar-dib " + bmp + " --rle", "--rle"},
        {"planar-start --build 1024x768", "--build"},
        {"cdrom " + share, "IMAGE"},
        {"display-dib " + share + " --out " + png, "FILE.bmp"},
        {"planar-dib " + share, "FILE.bmp"},
        {"play", "FILE.wav"},
        {"play " + share, "FILE.wav"},
        {"record " + share + " --out " + png, "IN.wav"},
        {"play " + bmp + " --aux-volume 32 --enhanced", "--aux-volume"},
        {"play " + bmp + " --aux-volume 3", "--aux-volume"},
        {"play " + bmp + " --dos-program", "--dos-program"},
        {"record " + bmp, "--out"},
        {"record " + bmp + " --out " + png + " --bits 12", "--bits"},
        {"record " + bmp + " --out " + png + " --channels 3", "--channels"},
        {"record " + bmp + " --out " + png + " --rate 0", "--rate"},
        {"spktest --key-at nan", "--key-at"},
        {"spktest --key-at 86400", "--key-at"},
        {"spktest --key-at soon", "--key-at"},
        {"spktest --key-at ''", "--key-at"},
        {"demo --out ''", "--out"},
        {"demo --out", "--out"},
    };
    for (const Case& c : cases) {
        std::string errors;
        expect_refused(run(c.args, &errors), errors, c.args, c.names);
    }
    // The cases that name an output file share this path, so one look after the loop covers them:
    // a refused command must not have created it.
    EXPECT_FALSE(fs::exists(png));
}

// A read that fails part-way says which block and why, and leaves no output behind.
TEST_F(CommandLineTest, AFailedCdReadExitsOneNamingTheBlockAndTheSense) {
    const fs::path out = dir / "blocks.bin";
    std::string errors;
    // A disc of 20 blocks ends at block 19. Four blocks from 18 would be 18 to 21, so the request
    // begins on the disc and runs off its end.
    EXPECT_EQ(run("cdrom " + iso(20).string() + " --read 18 --count 4 --out " + out.string(), &errors), 1);
    // The number after "LBA " is left unchecked, so the test does not depend on how the read is
    // divided into commands.
    EXPECT_NE(errors.find("cardsim cdrom: READ(10) at LBA "), std::string::npos) << errors;
    // Sense key 5 is SCSI's ILLEGAL REQUEST, which a drive reports for an address beyond the end
    // of the medium.
    EXPECT_NE(errors.find(" failed: sense key 5, ASC "), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_FALSE(fs::exists(out));
    // The name with .partial is checked as well, so that no half-written file stays beside the
    // missing one.
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));

    // The counterpart at the limit: blocks 16 to 19 end exactly at the last block, so the read
    // succeeds and gives 8192 bytes.
    EXPECT_EQ(run("cdrom " + iso(20).string() + " --read 16 --count 4 --out " + out.string(), &errors), 0) << errors;
    EXPECT_EQ(fs::file_size(out), 4u * 2048);
}

TEST_F(CommandLineTest, TheDemoWritesEveryFileItLists) {
    const fs::path out = dir / "demo";
    std::string errors;
    ASSERT_EQ(run("demo --out " + out.string(), &errors), 0);
    EXPECT_EQ(errors, "");  // no progress when standard error is not a terminal
    std::string said = output();
    const std::string heading = "the demo wrote:\n";
    // The last heading is the one wanted, as the scenarios may print text of their own before it.
    // The check for npos has to come before substr: npos plus the heading's 16 characters would
    // wrap round to 15 and quietly give the wrong text.
    size_t at = said.rfind(heading);
    ASSERT_NE(at, std::string::npos) << said;
    std::istringstream list(said.substr(at + heading.size()));
    std::vector<std::string> names;
    // The list must run to the end of the output, since a later line without the two-space indent
    // stops the test.
    for (std::string line; std::getline(list, line);) {
        ASSERT_TRUE(line.starts_with("  ")) << line;
        fs::path p = line.substr(2);
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
        // Names are kept relative to the output directory, so they can be compared with entries
        // such as "share/README.TXT" wherever the test directory lies.
        names.push_back(fs::relative(p, out).string());
        // Being there is not enough: a picture must decode to a size above zero, and a sound file
        // must hold at least one frame.
        if (p.extension() == ".png") {
            cardsimtest::Png png = cardsimtest::read_png(p);
            EXPECT_GT(png.width, 0) << p;
            EXPECT_GT(png.height, 0) << p;
        }
        if (p.extension() == ".wav") {
            auto wav = wav::Reader::open(p);
            EXPECT_GT(wav->frames(), 0u) << p;
        }
    }
    // This is the least the demo must list; further files do not fail the test.
    for (const char* expected :
         {"desktop-4bpp.png", "desktop-8bpp.png", "desktop-16bpp.png", "desktop-32bpp.png",
          "desktop-8bpp-palettised.png", "planar-800x600.png", "planar-demo-800x600.png", "played.wav", "played-enhanced.wav", "recorded.wav",
          "recorded-enhanced.wav", "cd-data.bin", "share/README.TXT"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    // The CD's data track as the demo disc holds it: its greeting in block 16.
    auto data = cardsimtest::read_file(out / "cd-data.bin");
    // The size is asserted first because the next line reads 10 bytes at offset 16 * 2048 = 32768,
    // which would be out of bounds in a shorter file.
    ASSERT_EQ(data.size(), 300u * 2048);
    EXPECT_EQ(std::string(data.begin() + 16 * 2048, data.begin() + 16 * 2048 + 10), "Hello from");
}

// On a terminal the demo tells which scenario it is at, on one line rewritten in place.
TEST_F(CommandLineTest, TheDemoShowsProgressOnATerminal) {
    if (std::system("command -v script > /dev/null") != 0) GTEST_SKIP() << "no script(1) to give it a terminal";
    const fs::path log = dir / "terminal.txt";
    // script runs the command on a pseudo-terminal and records what appears there in the log. The
    // redirection inside the quotes takes the demo's standard output away, leaving standard error
    // on the terminal; the outer one silences script itself.
    std::string command = "script -qc '" + std::string(CARDSIM_PATH) + " demo --out " + (dir / "demo").string() +
                          " > /dev/null' " + log.string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto bytes = cardsimtest::read_file(log);
    std::string seen(bytes.begin(), bytes.end());
    // The carriage return goes back to the start of the line and ESC [ K clears it, so each step
    // overwrites the one before. "[1/" opens the counter of the first step; the total is left open
    // so that scenarios can be added.
    EXPECT_NE(seen.find("\r\033[K[1/"), std::string::npos) << seen;
    EXPECT_NE(seen.find("] net-demo"), std::string::npos) << seen;
}

} // namespace
