#pragma once
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace peernet {

// NET.CFG as client and server read it: the search for the file and its tokens.

// Fills up to `max` bytes and returns how many it gave; fewer than 256 marks the end after them.
using BlockReader = std::function<unsigned(uint8_t* buffer, unsigned max)>;

// The tokens of a configuration file, read in blocks of 256 bytes. A token starts with "#", a digit, a letter
// or "_" and goes on over digits, letters and "_" (upper-cased); any other character in it is kept as one blank
// and the blanks and tabs behind it are skipped; it ends at the end of the file, "=", CR or ",". A trailing
// blank is removed and at most 31 characters are kept.
class ConfigTokenizer {
public:
    explicit ConfigTokenizer(const BlockReader& read) : read_(read) {}
    // The next token, or false at the end of the file; `ended_by` is the character that ended it (NUL at the end).
    bool next(std::string& token, char& ended_by);

private:
    char get();

    const BlockReader& read_;
    uint8_t buffer_[256] = {};
    unsigned at_ = 0, filled_ = 0;
    bool ended_ = false;
};

// The first of `keywords` (in their order) of which `token` is a leading part, or -1; a token that begins with
// "#" matches none.
int match_keyword(const std::string& token, std::span<const char* const> keywords);

// A decimal value, accumulated as value times 10 plus digit in 16 bits; nothing when it is empty or holds a
// character that is not a digit.
std::optional<uint16_t> decimal_value(const std::string& token);

// Finds and reads the configuration file: the file that the link support layer names, then "\TRELNT\NET.CFG",
// "NET.CFG", "\TRELNT\SHELL.CFG" and "SHELL.CFG"; the first that opens (int 21h AX=3D00h) is read with `read`,
// which returns whether it held a known keyword. When it held none, the fixed names are searched once more
// from the first and the first of them that opens is read too. `dos` makes an int 21h call; `work` is a
// transient area of 0x180 bytes for the name and the blocks.
void read_configuration_files(x86::Machine& m, x86::FarPtr work, const std::function<void(x86::Regs&)>& dos,
                              const std::function<bool(const BlockReader&)>& read);

} // namespace peernet
