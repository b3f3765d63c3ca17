#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace card {

// A raster operation in algebraic normal form over pattern P, source S and destination D: bit k set means
// monomial k is in the XOR sum, the monomials in the order 1, D, S, P, SD, PD, PS, PSD. The same code goes
// to the host in blt, scanline, line and pixel commands.
using OpCode = uint8_t;

constexpr OpCode OP_SOURCE_COPY = 0x04, OP_NOP = 0x02;
constexpr OpCode OP_USES_SOURCE = 0xD4, OP_USES_PATTERN = 0xE8, OP_USES_DEST = 0xB2;

constexpr bool uses_source(OpCode c) { return (c & OP_USES_SOURCE) != 0; }
constexpr bool uses_pattern(OpCode c) { return (c & OP_USES_PATTERN) != 0; }
constexpr bool uses_dest(OpCode c) { return (c & OP_USES_DEST) != 0; }

namespace detail {
// Variables of monomial k as a truth-table index mask (P = 4, S = 2, D = 1).
constexpr std::array<uint8_t, 8> MONOMIAL_VARIABLES{0, 1, 2, 4, 3, 5, 6, 7};

constexpr OpCode normal_form(uint8_t truth_table) {
    OpCode code = 0;
    for (unsigned k = 0; k < 8; ++k) {
        uint8_t vars = MONOMIAL_VARIABLES[k];
        unsigned coefficient = 0;
        for (unsigned sub = 0; sub < 8; ++sub)
            if ((sub & ~vars) == 0) coefficient ^= (truth_table >> sub) & 1;
        code = OpCode(code | coefficient << k);
    }
    return code;
}

constexpr std::array<OpCode, 256> make_rop3_table() {
    std::array<OpCode, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = normal_form(uint8_t(i));
    return t;
}
} // namespace detail

// Indexed by the ROP3 index (bits 16-23 of GDI's raster-operation dword); bit 4P+2S+D of the index is the
// result for that combination.
inline constexpr std::array<OpCode, 256> ROP3_OP_CODES = detail::make_rop3_table();

// Indexed by ROP2 - 1 (R2_BLACK = 1 ... R2_WHITE = 16); the pen plays the part of P.
inline constexpr std::array<OpCode, 16> ROP2_OP_CODES{0x00, 0x2B, 0x22, 0x09, 0x28, 0x03, 0x0A, 0x21,
                                                      0x20, 0x0B, 0x02, 0x29, 0x08, 0x23, 0x2A, 0x01};

constexpr OpCode rop3_to_op_code(uint32_t rop) { return ROP3_OP_CODES[(rop >> 16) & 0xFF]; }

// The code of a ROP2 value, or nothing for a value outside 1-16 (the caller then draws nothing).
constexpr std::optional<OpCode> rop2_to_op_code(int rop2) {
    if (rop2 < 1 || rop2 > 16) return std::nullopt;
    return ROP2_OP_CODES[unsigned(rop2 - 1)];
}

} // namespace card
