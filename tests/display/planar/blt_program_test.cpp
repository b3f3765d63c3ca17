/*
 * Runs a table of blit plans through the compile step and checks the chosen inner form, then, for
 * plans built from repeated bodies, the loop figures that must add up to the inner count.
 */
#include "display/planar/blt_program.h"

#include <gtest/gtest.h>

namespace {

namespace p = planar;

// The form of the inner bytes and how the bodies are unrolled and entered, for the plan's operation, shift
// and conversion.
TEST(BltCompile, InnerFormUnrollAndLoopEntry) {
    struct Case {
        const char* what;
        uint8_t rop3;
        uint8_t flags;
        uint8_t shift;
        // Set in one row only, where a plain copy flagged BLT_CONVERT is still expected as
        // WORD_MOVE; the converted copy without it needs BODY.
        bool screen_compare;
        uint16_t count;
        p::VgaBltInner form;
        uint8_t unroll;
        // In the looped rows, passes * unroll - skip equals count: 5 bytes give 2 * 4 - 3, and 7
        // give 4 * 2 - 1. A count of 4 with unroll 4 expects 0 passes.
        uint16_t passes;
        uint8_t skip;
    } cases[] = {
        {"pattern store", 0xF0, p::BLT_PATTERN_USED, 0, false, 9, p::VgaBltInner::STORE, 4, 0, 0},
        {"blackness", 0x00, 0, 0, false, 9, p::VgaBltInner::STORE, 4, 0, 0},
        {"plain copy", 0xCC, p::BLT_SOURCE_USED, 0, false, 9, p::VgaBltInner::WORD_MOVE, 4, 0, 0},
        {"copy with compare", 0xCC, p::BLT_SOURCE_USED | p::BLT_SOURCE_COLOUR | p::BLT_CONVERT, 0, true, 9,
         p::VgaBltInner::WORD_MOVE, 4, 0, 0},
        {"shifted copy", 0xCC, p::BLT_SOURCE_USED, 3, false, 4, p::VgaBltInner::BODY, 4, 0, 0},
        {"converted copy", 0xCC, p::BLT_SOURCE_USED | p::BLT_DEST_COLOUR | p::BLT_CONVERT, 0, false, 5,
         p::VgaBltInner::BODY, 4, 2, 3},
        {"eight bodies", 0x66, p::BLT_SOURCE_USED, 0, false, 8, p::VgaBltInner::BODY, 4, 2, 0},
        {"colour to mono, shifted", 0xB8, p::BLT_SOURCE_USED | p::BLT_SOURCE_COLOUR | p::BLT_PATTERN_USED | p::BLT_CONVERT,
         5, false, 7, p::VgaBltInner::BODY, 2, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p::VgaBltPlan plan;
        plan.rop3 = c.rop3;
        plan.flags = c.flags;
        plan.shift = c.shift;
        plan.screen_compare = c.screen_compare;
        plan.inner_count = c.count;
        const p::VgaBltProgram prog = p::vga_blt_compile(plan);
        EXPECT_EQ(prog.inner, c.form);
        // The unroll, passes and skip values in STORE and WORD_MOVE rows are placeholders, never
        // compared.
        if (c.form != p::VgaBltInner::BODY) continue;
        EXPECT_EQ(prog.unroll, c.unroll);
        EXPECT_EQ(prog.loop_passes, c.passes);
        EXPECT_EQ(prog.entry_skip, c.skip);
    }
}

} // namespace
