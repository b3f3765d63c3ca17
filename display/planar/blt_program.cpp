/*
 * Turns a blit plan into a table of fixed decisions and then carries that table out on emulated
 * memory and VGA state. Compiling picks the fetch, the form of the inner loop and the pointer
 * steps; running builds a Runner that works by line, then by plane, then by byte. Each byte goes
 * through fetch, shift, operation and store, and the source and destination pointers, the shift
 * carry and the rotated plane masks are the state these steps share. The program must be complete
 * before the run starts, since the run only reads it.
 */
#include "display/planar/blt_program.h"

#include <algorithm>
#include <bit>

namespace planar {

namespace {

// Sizes in bytes of the pieces of one inner body, which decide how far it is unrolled.
constexpr unsigned FETCH_PLAIN_BYTES = 1, FETCH_COLOUR_TO_MONO_BYTES = 26, FETCH_MONO_TO_COLOUR_BYTES = 7,
                   SHIFT_COMBINE_BYTES = 12, INVERT_BYTES = 2, STORE_BYTES = 1, LONG_BODY_BYTES = 32;

// The operation's own bytes: two for loading, two more for each input it combines.
unsigned operation_bytes(const VgaRopEntry& e) {
    return 2 + 2 * (unsigned(e.uses_source) + unsigned(e.uses_pattern) + unsigned(e.uses_dest));
}

unsigned body_bytes(const VgaBltProgram& p) {
    // Reads rop, source, fetch and shift, so those must already be set. Example: ROP 88h (source
    // AND destination) with a plain shifted fetch gives 6 + 1 + 1 + 12 = 20 and is unrolled four
    // times; with a colour-to-mono fetch and no shift it gives 6 + 1 + 26 = 33 and is unrolled
    // twice.
    unsigned n = operation_bytes(p.rop) + STORE_BYTES + (p.rop.invert ? INVERT_BYTES : 0);
    if (p.source) {
        n += p.fetch == VgaBltFetch::COLOUR_TO_MONO   ? FETCH_COLOUR_TO_MONO_BYTES
             : p.fetch == VgaBltFetch::MONO_TO_COLOUR ? FETCH_MONO_TO_COLOUR_BYTES
                                                      : FETCH_PLAIN_BYTES;
        if (p.shift) n += SHIFT_COMBINE_BYTES;
    }
    return n;
}

// The inner form follows the ROP3 index, as the edges do: a constant or pattern store for the operations that
// use neither source nor destination, a move for a plain copy that needs no shift or conversion.
void choose_inner(VgaBltProgram& p, const VgaBltPlan& plan) {
    switch (plan.rop3) {
    case 0x00: case 0xFF: case 0xF0: case 0x0F:
        p.inner = VgaBltInner::STORE;
        p.store_pattern = plan.rop3 == 0xF0 || plan.rop3 == 0x0F;
        // The stored value starts as FFh or the pattern byte, so 00h is the inverted constant and
        // 0Fh the inverted pattern.
        p.store_invert = plan.rop3 == 0x00 || plan.rop3 == 0x0F;
        return;
    case 0xCC:
        // A move bypasses both the carry and the operation, so it is allowed only where the
        // fetched byte is already the result.
        if (p.shift == 0 && (!(plan.flags & BLT_CONVERT) || plan.screen_compare)) {
            p.inner = VgaBltInner::WORD_MOVE;
            return;
        }
        break;
    default: break;
    }
    p.inner = VgaBltInner::BODY;
    p.unroll = body_bytes(p) >= LONG_BODY_BYTES ? 2 : 4;
    // The first pass enters part way in so that the total is exact. With 10 bytes and unroll 4,
    // rest is 2, giving 3 passes and a skip of 2: 2 + 4 + 4 = 10. Counts up to unroll leave
    // loop_passes at 0.
    if (p.inner_count > p.unroll) {
        const uint16_t rest = uint16_t(p.inner_count % p.unroll);
        p.loop_passes = uint16_t(p.inner_count / p.unroll + (rest ? 1 : 0));
        p.entry_skip = uint8_t(rest ? p.unroll - rest : 0);
    }
}

// The colour conversions: which fetch, and its masks from the colour word.
void choose_fetch(VgaBltProgram& p, const VgaBltPlan& plan) {
    if (!(plan.flags & BLT_CONVERT) || plan.screen_compare) return;
    const uint8_t background = plan.colour_word & 0x0F, text = uint8_t(plan.colour_word >> 8 & 0x0F);
    if (plan.flags & BLT_SOURCE_COLOUR) {
        p.fetch = VgaBltFetch::COLOUR_TO_MONO;
        p.source_plane_bytes = plan.source.plane_stride;
        // XOR with these turns a plane bit that matches the background into 0, so a pixel with all
        // four planes matching ORs to 0 and is inverted to 1 in fetch.
        for (unsigned n = 0; n < 4; ++n) p.background_xor[n] = (background >> n & 1) ? 0xFF : 0x00;
        return;
    }
    if (background == 0x0F && text == 0x00) return;  // white background, black text: the byte serves each plane
    p.fetch = VgaBltFetch::MONO_TO_COLOUR;
    for (unsigned n = 0; n < 4; ++n) {
        // A source bit b becomes (b AND x) XOR t, which is the background bit for 1 and the text
        // bit for 0. With background 1 and text 4, plane 0 gets the byte itself, plane 2 its
        // inverse, and planes 1 and 3 get zero.
        const uint8_t x = ((background ^ text) >> n & 1) ? 0xFF : 0x00, t = (text >> n & 1) ? 0xFF : 0x00;
        p.plane_masks[n] = uint16_t(t << 8 | x);
    }
}

} // namespace

VgaScanStep vga_blt_compile_scan_step(const VgaBltOperand& op) {
    VgaScanStep s;
    s.increment = op.line_increment;
    s.huge = (op.flags & OPERAND_HUGE) != 0;
    s.crossing = op.crossing;
    s.fill_bytes = op.fill_bytes;
    s.segment_index = op.segment_index;
    return s;
}

VgaBltProgram vga_blt_compile(const VgaBltPlan& plan) {
    VgaBltProgram p;
    p.rop = vga_rop_entry(plan.rop3);
    p.source = (plan.flags & BLT_SOURCE_USED) != 0;
    p.pattern = (plan.flags & BLT_PATTERN_USED) != 0;
    p.plane_loop = (plan.flags & BLT_DEST_COLOUR) != 0;
    p.select_planes = p.plane_loop && (plan.flags & (BLT_DEST_SCREEN | BLT_SOURCE_SCREEN)) != 0;
    // Must come before choose_inner, which weighs the chosen fetch when it sizes the body.
    choose_fetch(p, plan);
    if (p.plane_loop && p.source && (plan.source.flags & OPERAND_COLOUR_MEMORY))
        p.source_plane_step = plan.source.plane_stride;
    // The step stays 0 for other operands, so each plane then works at the same addresses.
    if (p.plane_loop && (plan.dest.flags & OPERAND_COLOUR_MEMORY)) p.dest_plane_step = plan.dest.plane_stride;
    p.shift = plan.shift;
    p.combine = plan.combine;
    p.prime = plan.prime;
    p.one_source_byte = plan.one_source_byte;
    p.last_no_fetch = plan.last_no_fetch && p.source && p.shift != 0;
    p.first_mask = plan.first_mask;
    p.last_mask = plan.last_mask;
    p.has_last = plan.has_last;
    p.inner_count = plan.inner_count;
    p.right_to_left = plan.right_to_left;
    p.bottom_to_top = plan.bottom_to_top;
    p.pattern_bytes = plan.pattern_bytes;
    p.pattern_row = plan.pattern_row;
    // Needs rop, source, fetch, shift and inner_count, all set above.
    choose_inner(p, plan);
    if (p.source) p.source_step = vga_blt_compile_scan_step(plan.source);
    p.dest_step = vga_blt_compile_scan_step(plan.dest);
    return p;
}

namespace {

// A pointer of the running program; the offset is kept wide so that a step past a segment's end is seen.
struct Pointer {
    uint16_t sel;
    int32_t off;
    x86::FarPtr at() const { return {sel, uint16_t(off)}; }
};

// Carries out one program. It keeps a reference to the program, which must outlive it, but copies
// the plane masks because it rotates them.
class Runner {
public:
    Runner(x86::Memory& mem, VgaState& vga, const VgaBltProgram& p, const VgaBltStart& s)
        : mem_(mem), vga_(vga), p_(p), si_{s.source.seg, s.source.off}, di_{s.dest.seg, s.dest.off},
          lines_(s.lines), masks_(p.plane_masks), row_(p.pattern_row), step_(p.right_to_left ? -1 : 1) {}

    void run() {
        for (; lines_ != 0; --lines_) {
            // The bit is held in both nibbles: the low one selects the plane, and the high one
            // reaches 100h after four shifts (11h, 22h, 44h, 88h, 110h) to end the loop.
            plane_ = 0x11;
            do line();
            while (next_plane());
            // The AND wraps in both directions: row 7 goes to 0 downwards, and row 0 to 7 upwards.
            row_ = uint8_t((row_ + (p_.bottom_to_top ? -1 : 1)) & 7);
            // In a plane loop the pointers have by now taken four plane steps, the one after the
            // last plane included, so the line increment counts from there.
            if (p_.source) scan_step(si_, p_.source_step);
            scan_step(di_, p_.dest_step);
        }
    }

private:
    unsigned plane_number() const { return unsigned(std::countr_zero(unsigned(plane_ & 0x0F))); }

    void line() {
        // Kept so that the plane and line steps start from the beginning of the line, not from
        // where its bytes ended.
        const Pointer si = si_, di = di_;
        if (p_.select_planes) {
            vga_.set_map_mask(uint8_t(plane_ & 0x0F));
            vga_.set_gc(GC_READ_MAP, uint8_t(plane_number()));
        }
        if (p_.pattern) {
            const uint8_t index = p_.plane_loop ? uint8_t(row_ + 8 * plane_number()) : row_;
            pattern_ = mem_.read8(p_.pattern_bytes + index);
        }
        // Bits carried from the previous line or plane must not leak into this one.
        carry_ = 0;
        first_byte();
        inner_bytes();
        if (p_.has_last) {
            // With last_no_fetch the carried bits alone fill the last byte, and the source is not
            // read again.
            const uint8_t s = !p_.source ? 0 : p_.last_no_fetch ? carry_ : fetch_shifted();
            store_masked(operate(s), p_.last_mask);
        }
        si_ = si;
        di_ = di;
    }

    void first_byte() {
        uint8_t s = 0;
        if (p_.source) {
            if (p_.one_source_byte) {
                s = rotate(fetch());
            } else {
                // Called only for the carry it leaves; its own output is dropped.
                if (p_.prime) fetch_shifted();
                s = fetch_shifted();
            }
        }
        store_masked(operate(s), p_.first_mask);
    }

    void inner_bytes() {
        const uint16_t n = p_.inner_count;
        switch (p_.inner) {
        case VgaBltInner::STORE: {
            uint8_t v = p_.store_pattern ? pattern_ : 0xFF;
            if (p_.store_invert) v = uint8_t(~v);
            for (uint16_t i = 0; i < n; ++i) store(v);
            return;
        }
        case VgaBltInner::WORD_MOVE:
            for (uint16_t i = 0; i < n; ++i) store(fetch());
            return;
        case VgaBltInner::BODY:
            if (p_.loop_passes == 0) {
                for (uint16_t i = 0; i < n; ++i) body();
                return;
            }
            for (uint16_t pass = 0; pass < p_.loop_passes; ++pass)
                for (unsigned b = pass == 0 ? p_.entry_skip : 0; b < p_.unroll; ++b) body();
            return;
        }
    }

    void body() { store(operate(p_.source ? fetch_shifted() : 0)); }

    // Plane tail: true while planes remain.
    bool next_plane() {
        if (!p_.plane_loop) return false;
        // Keeps the current plane's masks in element 0. Four rotations restore the order for the
        // next line.
        if (p_.fetch == VgaBltFetch::MONO_TO_COLOUR) std::rotate(masks_.begin(), masks_.begin() + 1, masks_.end());
        si_.off += p_.source_plane_step;
        di_.off += p_.dest_plane_step;
        plane_ = uint16_t(plane_ << 1);
        return (plane_ & 0x100) == 0;
    }

    // Moves a pointer to its next line and, for a huge bitmap, into the neighbouring segment. With
    // fill_bytes 36 and crossing 65500, offset 65500 becomes 65500 + 36 - 65536 = 0 going down.
    // Going up with crossing 0, offset -100 becomes -100 - 36 + 65536 = 65400.
    void scan_step(Pointer& ptr, const VgaScanStep& s) {
        ptr.off += s.increment;
        // lines_ still counts the line just done, so below 2 no line follows and the segment is
        // left alone.
        if (!s.huge || lines_ < 2) return;
        if (!p_.bottom_to_top && ptr.off >= int32_t(s.crossing)) {
            ptr.off = ptr.off + s.fill_bytes - 0x10000;
            ptr.sel = uint16_t(ptr.sel + s.segment_index);
        } else if (p_.bottom_to_top && ptr.off < int32_t(s.crossing)) {
            ptr.off = ptr.off - s.fill_bytes + 0x10000;
            ptr.sel = uint16_t(ptr.sel - s.segment_index);
        }
    }

    uint8_t fetch() {
        uint8_t b = 0;
        switch (p_.fetch) {
        case VgaBltFetch::PLAIN: b = mem_.read8(si_.at()); break;
        case VgaBltFetch::COLOUR_TO_MONO: {
            uint8_t any = 0;
            for (unsigned n = 0; n < 4; ++n)
                any |= uint8_t(mem_.read8(si_.at() + uint16_t(n * p_.source_plane_bytes)) ^ p_.background_xor[n]);
            b = uint8_t(~any);
            break;
        }
        case VgaBltFetch::MONO_TO_COLOUR:
            b = uint8_t((mem_.read8(si_.at()) & masks_[0]) ^ (masks_[0] >> 8));
            break;
        }
        si_.off += step_;
        return b;
    }

    uint8_t rotate(uint8_t b) const { return p_.shift ? std::rotl(b, p_.shift) : b; }

    // Joins the bits kept from this byte with those carried from the one before. With shift 3 and
    // combine F807h, B4h rotates to A5h; 05h goes out with the old carry, and A0h is carried to
    // the next call.
    uint8_t fetch_shifted() {
        const uint8_t b = fetch();
        if (!p_.shift) return b;
        const uint8_t r = rotate(b);
        const uint8_t out = uint8_t((r & p_.combine) | carry_);
        carry_ = uint8_t(r & (p_.combine >> 8));
        return out;
    }

    // Reads the destination at the current pointer, so it must run before the store that advances
    // it.
    uint8_t operate(uint8_t s) {
        const uint8_t d = p_.rop.uses_dest ? mem_.read8(di_.at()) : 0;
        uint8_t r = vga_rop_apply(p_.rop.operation, pattern_, s, d);
        return p_.rop.invert ? uint8_t(~r) : r;
    }

    void store_masked(uint8_t v, uint8_t mask) {
        // Bits outside the mask are written back as read, which keeps the pixels beyond the blit's
        // edges.
        const uint8_t old = mem_.read8(di_.at());
        store(uint8_t((v & mask) | (old & ~mask)));
    }

    void store(uint8_t v) {
        mem_.write8(di_.at(), v);
        // Moves one byte forwards or backwards, so each destination byte must be stored exactly
        // once.
        di_.off += step_;
    }

    x86::Memory& mem_;
    VgaState& vga_;
    const VgaBltProgram& p_;
    Pointer si_, di_;
    uint16_t lines_;
    std::array<uint16_t, 4> masks_;
    uint8_t row_;
    int step_;
    uint16_t plane_ = 0x11;
    uint8_t pattern_ = 0, carry_ = 0;
};

} // namespace

void vga_blt_run(x86::Memory& mem, VgaState& vga, const VgaBltProgram& prog, const VgaBltStart& start) {
    Runner(mem, vga, prog, start).run();
}

} // namespace planar
