/*
 * Checks the tables that turn raster operations into operation codes by evaluating the codes for
 * all combinations of their inputs. A code is a set of AND terms joined by XOR, one bit per term,
 * and evaluate() computes it for single bits. The ROP3 and ROP2 tests compare its results with the
 * truth table held in the operation's number.
 */
#include "display/card/opcodes.h"

#include <gtest/gtest.h>

namespace card {
namespace {

// Evaluates an operation code at one combination of P, S and D by its monomials.
unsigned evaluate(OpCode code, unsigned p, unsigned s, unsigned d) {
    // Bit k selects term k. Code 0x16 has bits 1, 2 and 4, so it gives D ^ S ^ (S & D), which is S
    // OR D.
    const unsigned monomial[8] = {1, d, s, p, s & d, p & d, p & s, p & s & d};
    unsigned r = 0;
    for (unsigned k = 0; k < 8; ++k)
        if (code >> k & 1) r ^= monomial[k];
    return r;
}

TEST(Rop3Table, EveryCodeReproducesItsTruthTable) {
    for (unsigned index = 0; index < 256; ++index)
        for (unsigned v = 0; v < 8; ++v)
            ASSERT_EQ(evaluate(ROP3_OP_CODES[index], v >> 2 & 1, v >> 1 & 1, v & 1), index >> v & 1)
                << "ROP3 " << index << " at P,S,D " << v;
}

TEST(Rop3Table, NamedOperations) {
    struct Case {
        uint32_t rop;
        OpCode code;
    };
    for (Case c : {Case{0xCC0020, 0x04}, {0xF00021, 0x08}, {0x550009, 0x03}, {0x000042, 0x00}, {0xFF0062, 0x01},
                   {0x660046, 0x06}, {0xEE0086, 0x16}, {0x8800C6, 0x10}, {0xAA0029, 0x02}})
        EXPECT_EQ(rop3_to_op_code(c.rop), c.code) << std::hex << c.rop;
}

TEST(Rop2Table, EveryEntryIsTheNormalFormOfItsPenFunction) {
    for (int rop2 = 1; rop2 <= 16; ++rop2) {
        auto code = rop2_to_op_code(rop2);
        ASSERT_TRUE(code);
        EXPECT_FALSE(uses_source(*code));
        // ROP2 numbers start at 1, so the truth table is the number less one, indexed by 2P + D.
        // For 13 it is 1100 in binary, which is P itself.
        unsigned truth = unsigned(rop2 - 1);
        for (unsigned p = 0; p < 2; ++p)
            for (unsigned d = 0; d < 2; ++d) EXPECT_EQ(evaluate(*code, p, 0, d), truth >> (2 * p + d) & 1) << rop2;
    }
    EXPECT_EQ(rop2_to_op_code(13), OpCode(0x08));  // copy pen
    EXPECT_EQ(rop2_to_op_code(11), OpCode(0x02));  // no-op
}

TEST(Rop2Table, ValuesOutsideTheRangeAreRejected) {
    for (int bad : {0, 17, -1, 256}) EXPECT_FALSE(rop2_to_op_code(bad)) << bad;
}

} // namespace
} // namespace card
