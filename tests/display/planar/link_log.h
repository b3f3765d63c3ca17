#pragma once
#include "display/planar/host_link.h"
#include "platform/x86/machine.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace planartest {

// The driver's writes to the port link as readable tokens: "op:0B" a byte on the command port, "w:0140" a word
// and "b:05" a byte on the data port. The planar driver never reads either port; a read shows as "read".
class LinkLog {
public:
    explicit LinkLog(x86::PortBus& ports) : ports_(ports) {
        tap_ = ports_.add_tap([this](const x86::PortAccess& a) {
            if (a.port != portlink::PORTLINK_COMMAND_PORT && a.port != portlink::PORTLINK_DATA_PORT) return;
            if (a.dir == x86::PortAccess::Dir::In) {
                tokens.push_back("read");
                return;
            }
            char buf[16];
            if (a.port == portlink::PORTLINK_COMMAND_PORT)
                std::snprintf(buf, sizeof buf, "op:%02X", unsigned(a.value));
            else if (a.width == 16)
                std::snprintf(buf, sizeof buf, "w:%04X", unsigned(a.value));
            else
                std::snprintf(buf, sizeof buf, "b:%02X", unsigned(a.value));
            tokens.emplace_back(buf);
        });
    }
    ~LinkLog() { ports_.remove_tap(tap_); }
    LinkLog(const LinkLog&) = delete;
    LinkLog& operator=(const LinkLog&) = delete;

    std::vector<std::string> take() { return std::exchange(tokens, {}); }

    std::vector<std::string> tokens;

private:
    x86::PortBus& ports_;
    int tap_;
};

// Builders of expected token lists.
inline std::string op(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "op:%02X", unsigned(b));
    return buf;
}
inline std::string w(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "w:%04X", unsigned(v));
    return buf;
}
inline std::string b(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "b:%02X", unsigned(v));
    return buf;
}
// A marker and its words.
inline std::vector<std::string> marker_block(uint8_t marker, std::initializer_list<uint16_t> words) {
    std::vector<std::string> t{op(marker)};
    for (uint16_t v : words) t.push_back(w(v));
    return t;
}
inline std::vector<std::string> constant_pattern(uint16_t v) {
    return marker_block(planar::PORTLINK_PATTERN, {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v});
}
inline std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> t;
    for (const auto& p : parts) t.insert(t.end(), p.begin(), p.end());
    return t;
}
inline std::vector<std::string> cursor_move(int16_t x, int16_t y) {
    return cat({marker_block(planar::PORTLINK_PARAMS, {0, uint16_t(x), uint16_t(y)}), {op(planar::PORTLINK_CURSOR_MOVE)}});
}
// How often `seq` appears in `tokens`.
inline unsigned occurrences(const std::vector<std::string>& tokens, const std::vector<std::string>& seq) {
    unsigned n = 0;
    for (size_t i = 0; i + seq.size() <= tokens.size(); ++i)
        n += std::equal(seq.begin(), seq.end(), tokens.begin() + long(i));
    return n;
}
inline std::vector<std::string> cursor_hide() { return {op(planar::PORTLINK_CURSOR_HIDE)}; }

} // namespace planartest

namespace planartest {

// Splits a log into commands, each ending with its operation byte, and checks that every command has the
// blocks its operation takes, whole: a cursor sequence sent into the middle of another command shows as a
// command of the wrong form. Returns the first malformed command, empty when all are well formed.
inline std::vector<std::string> first_malformed_command(const std::vector<std::string>& tokens) {
    using namespace planar;
    auto is_word = [](const std::string& t) { return t.rfind("w:", 0) == 0; };
    std::vector<std::string> cmd;
    for (const std::string& t : tokens) {
        cmd.push_back(t);
        if (t != op(PORTLINK_CURSOR_MOVE) && t != op(PORTLINK_CURSOR_HIDE) && t != op(PORTLINK_CURSOR_SHAPE) &&
            t != op(PORTLINK_FAST_BORDER) && t != op(PORTLINK_PATTERN_BLT) && t != op(PORTLINK_SCREEN_BLT))
            continue;
        // Blocks before the operation byte: (marker, word count).
        std::vector<std::pair<std::string, size_t>> blocks;
        for (size_t i = 0; i + 1 < cmd.size();) {
            if (is_word(cmd[i])) return cmd;
            size_t n = 0;
            while (i + 1 + n + 1 < cmd.size() + 0 && is_word(cmd[i + 1 + n])) ++n;
            blocks.emplace_back(cmd[i], n);
            i += 1 + n;
        }
        auto params = [&](size_t n) { return std::pair{op(PORTLINK_PARAMS), n}; };
        auto pattern = std::pair{op(PORTLINK_PATTERN), size_t(PATTERN_WORDS)};
        bool ok = false;
        if (t == op(PORTLINK_CURSOR_HIDE)) ok = blocks.empty();
        else if (t == op(PORTLINK_CURSOR_MOVE)) ok = blocks == decltype(blocks){params(3)};
        else if (t == op(PORTLINK_CURSOR_SHAPE))
            ok = blocks.size() == 1 && blocks[0].first == op(PORTLINK_PARAMS) &&
                 blocks[0].second == 1 + 4 * std::stoul(cmd[1].substr(2), nullptr, 16);
        else if (t == op(PORTLINK_FAST_BORDER)) ok = blocks == decltype(blocks){params(BORDER_PARAM_WORDS), pattern};
        else if (t == op(PORTLINK_PATTERN_BLT)) ok = blocks == decltype(blocks){pattern, params(5)};
        else if (t == op(PORTLINK_SCREEN_BLT)) ok = blocks == decltype(blocks){params(7)};
        if (!ok) return cmd;
        cmd.clear();
    }
    return cmd;  // an unfinished command at the end
}

// Fires MOVECURSOR as a mouse interrupt (IRQ 12) after every write to the port link while interrupts are
// enabled; a write with interrupts off makes it wait for them. Each move goes to a new position.
template <class Driver>
class MoveInjector {
public:
    MoveInjector(x86::Machine& m, x86::CodeSegment& code, Driver& d) : m_(m), d_(d) {
        old_vector_ = m_.hook(0x74, code.add([this](x86::Regs&) {
            ++moves;
            last = {int16_t(200 + moves), int16_t(100 + moves)};
            d_.MOVECURSOR(last.first, last.second);
        }));
        tap_ = m_.ports().add_tap([this](const x86::PortAccess& a) {
            if (armed && a.dir == x86::PortAccess::Dir::Out && m_.hardware_interrupt_depth() == 0 &&
                (a.port == portlink::PORTLINK_COMMAND_PORT || a.port == portlink::PORTLINK_DATA_PORT))
                m_.raise_irq(12);
        });
    }
    ~MoveInjector() {
        m_.ports().remove_tap(tap_);
        m_.set_vector(0x74, old_vector_);
    }
    MoveInjector(const MoveInjector&) = delete;
    MoveInjector& operator=(const MoveInjector&) = delete;

    bool armed = true;
    unsigned moves = 0;
    std::pair<int16_t, int16_t> last;

private:
    x86::Machine& m_;
    Driver& d_;
    x86::FarPtr old_vector_;
    int tap_;
};

} // namespace planartest
