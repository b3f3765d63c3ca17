/*
 * Plays a timed scene on one simulated clock: a server PC and a client PC exchange some traffic,
 * then key chords are pressed on the server and its text screen is captured after each. The key
 * text becomes lists of scan codes, and the same parser serves as the option's check. Presses,
 * captures and the end of the scene are all queued as clock events before time moves on. The end
 * event throws, which is the one way out of the loop that advances the clock; the pictures are
 * printed afterwards.
 */
#include "platform/ipx/network.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/net_pcs.h"
#include "tools/cardsim/options.h"

#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace {

using namespace cardsim::net;

// Scan codes of the keys KEYS can name.
const std::map<std::string, uint8_t>& scan_codes() {
    static const std::map<std::string, uint8_t> codes = [] {
        std::map<std::string, uint8_t> m = {{"alt", 0x38}, {"shift", 0x2A}, {"ctrl", 0x1D}, {"del", 0x53},
                                            {"esc", 0x01}, {"enter", 0x1C}, {"space", 0x39}, {"0", 0x0B}};
        // '1' is 0x02 and '9' is 0x0A; '0' comes after '9' at 0x0B, so the table above names it
        // separately.
        for (char d = '1'; d <= '9'; ++d) m[std::string(1, d)] = uint8_t(0x02 + d - '1');
        const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
        const uint8_t first[] = {0x10, 0x1E, 0x2C};
        // Keys along a row have consecutive codes, so only the first is stored: n is the sixth key
        // of the third row, 0x2C + 5 = 0x31.
        for (unsigned r = 0; r < 3; ++r)
            for (unsigned i = 0; rows[r][i]; ++i) m[std::string(1, rows[r][i])] = uint8_t(first[r] + i);
        return m;
    }();
    return codes;
}

// "alt+shift+n,1,esc": keys held together joined by "+", one after the other separated by ",".
std::vector<std::vector<uint8_t>> parse_keys(const std::string& text, std::vector<std::string>& names) {
    // "alt+shift+n,1" gives {0x38, 0x2A, 0x31} and {0x02}. names receives one text for each chord,
    // in the same order, and run_console relies on the matching indexes.
    std::vector<std::vector<uint8_t>> chords;
    std::stringstream all(text);
    for (std::string chord; std::getline(all, chord, ',');) {
        std::vector<uint8_t> scans;
        std::stringstream keys(chord);
        for (std::string key; std::getline(keys, key, '+');) {
            auto it = scan_codes().find(key);
            // Names are matched exactly, so "Alt" is unknown, and so is the empty name in "a++b".
            if (it == scan_codes().end()) throw std::invalid_argument("unknown key \"" + key + "\"");
            scans.push_back(it->second);
        }
        // Reached for "a,,b", where the middle chord has no keys; a comma at the very end adds no
        // chord.
        if (scans.empty()) throw std::invalid_argument("an empty key in \"" + text + "\"");
        chords.push_back(scans);
        names.push_back(chord);
    }
    return chords;
}

// A text screen as a terminal shows it: the frame characters of the PC character set as box drawing.
std::string screen_text(const bios::Bios& b) {
    static const std::map<uint8_t, const char*> frame = {{0xC9, "\u2554"}, {0xCD, "\u2550"}, {0xBB, "\u2557"},
                                                         {0xBA, "\u2551"}, {0xC8, "\u255A"}, {0xBC, "\u255D"}};
    std::string out;
    for (unsigned row = 0; row < 25; ++row) {
        std::string line;
        for (unsigned col = 0; col < 80; ++col) {
            uint8_t c = b.char_at(row, col);
            auto it = frame.find(c);
            if (it != frame.end()) line += it->second;
            else line += c >= 0x20 && c < 0x7F ? char(c) : ' ';
        }
        out += "|" + line + "|\n";
    }
    return out;
}

// Not derived from std::exception, so a handler for the standard exceptions does not catch it.
struct EndOfScenario {};

// The server PC with a client attached that has copied a file and listed the share; KEYS typed on the server's
// keyboard a second apart, and the screen the server's PC shows after each of them.
int run_console(const std::string& keys, const std::string& given, std::ostream& out) {
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> chords = parse_keys(keys, names);
    // Declared before the server, so a temporary share is removed only after the server PC has
    // been destroyed.
    std::unique_ptr<TempDir> temporary;
    fs::path share = shared_directory(given, temporary, "net-console", out);
    if (share.empty()) return 2;
    auto clock = std::make_shared<x86::Clock>();
    ipx::Network network(clock);
    ServerPc server(clock, share, [&](ipx::Ipx& i) { network.attach(i, 0, ipx::node_of(1)); });
    if (!server.start(out)) return 1;
    TempDir local("client");
    // The 14 bytes include the CR and LF but not the terminating zero.
    write_file(local.path / "LOCAL.TXT", "some traffic\r\n", 14);
    ClientPc client(clock, local.path, [&](ipx::Ipx& i) { network.attach(i, 0, ipx::node_of(2)); });
    if (!client.start(server.address(), out)) return 1;
    std::ostringstream traffic;
    client.run([&](Program& p) {
        client_command(p, {"put", "LOCAL.TXT", "CONSOLE.TXT"}, traffic);
        client_command(p, {"dir"}, traffic);
    });
    out << traffic.str();

    // SETTLE must stay below STEP so that each picture is taken before the next press. Two chords
    // are pressed at 1 s and 2 s, pictured at 1.7 s and 2.7 s, and the scene ends one clock unit
    // later.
    constexpr uint64_t STEP = x86::Clock::SECOND, SETTLE = 700 * x86::Clock::MS;
    // Starting the PCs and copying may already have moved the clock, so the times count from here.
    uint64_t t0 = clock->now();
    std::vector<std::string> screens(chords.size());
    for (size_t i = 0; i < chords.size(); ++i) {
        server.pc.keyboard.press_chord_at(t0 + (i + 1) * STEP, chords[i]);
        // i is captured by value because the event runs after the loop has moved on; screens
        // already has its full size, so each event just fills its own slot.
        clock->schedule_at(t0 + (i + 1) * STEP + SETTLE, [&, i] { screens[i] = screen_text(server.pc.bios); });
    }
    // The scenario ends after the last picture, whatever the server's PC is doing then.
    clock->schedule_at(t0 + chords.size() * STEP + SETTLE + 1, [] { throw EndOfScenario{}; });
    try {
        for (;;) clock->advance_ms(50);
    } catch (const EndOfScenario&) {
    }
    for (size_t i = 0; i < chords.size(); ++i) out << "the server's screen after " << names[i] << ":\n" << screens[i];
    // The list holds one value for each restart, so nothing is printed when the PC kept running.
    for (uint16_t warm : server.pc.bios.restarts())
        out << "the server's PC restarted" << (warm == bios::WARM_BOOT ? " (a warm boot)" : "") << "\n";
    return 0;
}

cardsim::Run define(CLI::App& app) {
    auto keys = std::make_shared<std::string>("alt+shift+n,1");
    auto share = std::make_shared<std::string>();
    app.add_option("--keys", *keys, "keys typed on the server's keyboard a second apart, such as alt+shift+n,1,esc")
        ->type_name("KEYS")
        ->check(CLI::Validator(
            [](const std::string& text) {
                std::vector<std::string> names;
                try {
                    parse_keys(text, names);
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());
                }
                return std::string();
            },
            ""));
    app.add_option("--share", *share, "the directory the server shares (a temporary one when none is given)")
        ->check(CLI::ExistingDirectory);
    return [keys, share](std::ostream& out) { return run_console(*keys, *share, out); };
}

const cardsim::Command command{"net-console", "the server's console: keys on its keyboard and what its screen shows",
                               define, 51};

} // namespace
