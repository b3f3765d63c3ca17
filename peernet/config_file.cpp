/*
 * Finds a network configuration file through DOS calls in the emulated machine and breaks its text
 * into keywords and values. read_configuration_files opens candidates in turn and hands its
 * callback a block reader; a ConfigTokenizer built on that reader yields tokens, which
 * match_keyword and decimal_value interpret. The driver query, the file name and the file blocks
 * share one work area, so results are copied out before the next step overwrites them.
 */
#include "peernet/config_file.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace peernet {

namespace {

constexpr unsigned BLOCK = 256, TOKEN_MAX = 31;
// The name gets the 128 bytes below 0x80 and the block the 256 bytes from there, which fills the
// 0x180-byte work area exactly.
constexpr uint16_t NAME_AREA = 0, BLOCK_AREA = 0x80;
const char* const FIXED_CANDIDATES[] = {"\\TRELNT\\NET.CFG", "NET.CFG", "\\TRELNT\\SHELL.CFG", "SHELL.CFG"};

// The cast matters because std::isalnum is undefined for negative values, which a signed char
// gives for bytes above 7Fh.
bool starts_token(char c) { return c == '#' || c == '_' || std::isalnum(uint8_t(c)); }
bool continues_token(char c) { return c == '_' || std::isalnum(uint8_t(c)); }

// The name of the link support layer's configuration file, when the layer is there.
std::optional<std::string> link_support_file(x86::Machine& m, x86::FarPtr work) {
    if (m.vector(0x2F).is_null()) return std::nullopt;
    for (unsigned ah = 0xC0; ah <= 0xFF; ++ah) {
        x86::Regs r;
        r.set_ah(uint8_t(ah));
        r.set_al(0);
        m.interrupt(0x2F, r);
        if (r.al() != 0xFF) continue;
        // Another resident program may also answer FFh, so the signature at ES:SI decides and the
        // scan goes on when it differs.
        if (m.memory().read_bytes({r.es, r.si()}, 8) != std::vector<uint8_t>{'L', 'I', 'N', 'K', 'S', 'U', 'P', '$'}) continue;
        x86::Regs call;
        call.set_bx(2);
        call.es = work.seg;
        call.set_si(work.off);
        m.call(x86::FarPtr{r.dx(), r.bx()}, call);
        // The first call gets the work area in ES:SI; the far pointer at offset 4 is fetched
        // afterwards as the entry point for the second call.
        x86::FarPtr second = x86::FarPtr::from_dword(m.memory().read32(work + 4));
        call = {};
        call.set_bx(7);
        m.call(second, call);
        return m.memory().read_cstring({call.ds, call.dx()}, 127);
    }
    return std::nullopt;
}

} // namespace

char ConfigTokenizer::get() {
    if (at_ == filled_) {
        if (ended_) return 0;
        filled_ = read_(buffer_, BLOCK);
        at_ = 0;
        // A short block sets the end mark, yet its bytes are still handed out, because ended_ is
        // tested once the buffer is used up. A file of exactly 256 bytes needs a second read that
        // returns 0.
        if (filled_ < BLOCK) ended_ = true;
        if (filled_ == 0) return 0;
    }
    return char(buffer_[at_++]);
}

bool ConfigTokenizer::next(std::string& token, char& ended_by) {
    token.clear();
    char c = get();
    while (c && !starts_token(c)) c = get();
    if (!c) return false;
    auto store = [&](char ch) {
        // Characters past the limit are dropped but still consumed, so the next token does not
        // start in the middle of this one.
        if (token.size() < TOKEN_MAX) token.push_back(ch);
    };
    // The first character may be "#"; behind it only digits, letters and "_" continue the token.
    store(char(std::toupper(uint8_t(c))));
    c = get();
    while (c != 0 && c != '=' && c != '\r' && c != ',') {
        if (continues_token(c)) {
            store(char(std::toupper(uint8_t(c))));
            c = get();
        } else {
            // "Max  Users = 5" gives "MAX USERS" ended by "=", then "5". Just blanks and tabs are
            // merged: "a--b" becomes "A", two blanks, "B".
            store(' ');
            do c = get();
            while (c == ' ' || c == '\t');
        }
    }
    if (!token.empty() && token.back() == ' ') token.pop_back();
    ended_by = c;
    return true;
}

int match_keyword(const std::string& token, std::span<const char* const> keywords) {
    // An empty token would be a leading part of every keyword, so it is refused first.
    if (token.empty() || token[0] == '#') return -1;
    for (size_t k = 0; k < keywords.size(); ++k) {
        std::string kw = keywords[k];
        // "MA" matches "MAX USERS". Where keywords share a beginning, their order decides, and
        // they must be upper case as the tokens are.
        if (token.size() <= kw.size() && kw.compare(0, token.size(), token) == 0) return int(k);
    }
    return -1;
}

std::optional<uint16_t> decimal_value(const std::string& token) {
    if (token.empty()) return std::nullopt;
    uint16_t n = 0;
    for (char c : token) {
        if (!std::isdigit(uint8_t(c))) return std::nullopt;
        // Larger values wrap: "65537" gives 1.
        n = uint16_t(n * 10 + (c - '0'));
    }
    return n;
}

void read_configuration_files(x86::Machine& m, x86::FarPtr work, const std::function<void(x86::Regs&)>& dos,
                              const std::function<bool(const BlockReader&)>& read) {
    // Opens and reads one file; false when it does not open. `known` tells whether it held a keyword.
    auto read_file = [&](const std::string& name, bool& known) {
        x86::FarPtr at = work + NAME_AREA;
        // At most 127 characters plus the terminating NUL, so the name cannot run into the block
        // area.
        std::string n = name.substr(0, BLOCK_AREA - 1);
        m.memory().write_bytes(at, std::span(reinterpret_cast<const uint8_t*>(n.c_str()), n.size() + 1));
        x86::Regs r;
        r.set_ax(0x3D00);
        r.ds = at.seg;
        r.set_dx(at.off);
        dos(r);
        if (r.carry()) return false;
        uint16_t handle = r.ax();
        x86::FarPtr block = work + BLOCK_AREA;
        // The reader refers to locals and an open handle, so it must not be kept after the
        // callback returns.
        known = read([&](uint8_t* buffer, unsigned max) -> unsigned {
            x86::Regs rd;
            rd.set_ah(0x3F);
            rd.set_bx(handle);
            rd.set_cx(uint16_t(std::min(max, BLOCK)));
            rd.ds = block.seg;
            rd.set_dx(block.off);
            dos(rd);
            // A failed read looks like the end of the file to the tokenizer.
            if (rd.carry()) return 0;
            unsigned got = std::min<unsigned>(rd.ax(), std::min(max, BLOCK));
            auto bytes = m.memory().read_bytes(block, got);
            std::copy(bytes.begin(), bytes.end(), buffer);
            return got;
        });
        r = {};
        r.set_ah(0x3E);
        r.set_bx(handle);
        dos(r);
        return true;
    };
    std::vector<std::string> candidates;
    if (std::optional<std::string> lsl = link_support_file(m, work)) candidates.push_back(*lsl);
    candidates.insert(candidates.end(), std::begin(FIXED_CANDIDATES), std::end(FIXED_CANDIDATES));
    for (const std::string& name : candidates) {
        bool known = false;
        if (!read_file(name, known)) continue;
        // This pass can open the file just read, so the callback may see the same contents twice.
        if (!known)
            for (const char* again : FIXED_CANDIDATES)
                if (read_file(again, known)) break;
        return;
    }
}

} // namespace peernet
