/*
 * Checks the raster engine against a slow model that computes each destination pixel by itself.
 * The fixture fills bitmaps and brushes with random bytes; run_and_compare() snapshots them, works
 * out the expected scans, runs the engine and compares the whole destination, bytes outside the
 * blt included. Other tests go below blt_memory(): they prepare the combine, the destination and
 * the span masks and run a single row, or inspect which loop, fetch or scan address the engine
 * chose. use_class() comes before these steps, since engine and helpers work by its format. Fixed
 * seeds make a failure repeatable.
 */
#include "display/card/raster_engine.h"
#include "raster_reference.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace card {
namespace {

using test::Scans;

enum class SourceKind { Mono, Colour, SameBitmap };
// Given supplies the pattern in the destination's own form, Derived the other one, from which the
// engine makes it, and Solid one colour throughout. Tests draw a kind with rng() % 3, so the
// values must stay 0 to 2 without gaps.
enum class BrushKind { Given, Derived, Solid };

struct Case {
    uint8_t rop;
    bool mono_destination;
    SourceKind source;
    BrushKind brush;
};

// One machine per test with the GDI side, the engine and its staging buffer.
class RasterEngineTest : public ::testing::Test {
protected:
    RasterEngineTest() : kernel(machine, "/nonexistent"), gdi(kernel), engine(machine.memory(), gdi.allocate(STAGING_BYTES)) {}

    // Sets the fixture's format and the engine's together. `format` is null until then, and
    // make_brush() and run_and_compare() dereference it.
    void use_class(ModeClass cls) {
        format = &pixel_format(cls);
        engine.set_format(*format);
    }

    // Fills whole scans, the bytes behind the last pixel too, so that the comparison notices a
    // write into them.
    void fill_random(x86::FarPtr bm, std::mt19937& rng) {
        auto info = gdi.bitmap(bm);
        std::vector<uint8_t> scan(info.bmWidthBytes);
        for (uint16_t y = 0; y < info.bmHeight; ++y) {
            for (auto& b : scan) b = uint8_t(rng());
            gdi.write_scan(bm, y, scan);
        }
    }

    // A brush record written byte by byte: flags, colour pair, mono pattern, hatch mask, colour pattern.
    x86::FarPtr make_brush(BrushKind kind, bool mono_destination, std::mt19937& rng, std::vector<uint8_t>& mono,
                           std::vector<uint8_t>& colour) {
        // 8 rows of 8 pixels at bpp bits are 8 * bpp bytes: at 8 bpp the record has 26 + 64 = 90
        // bytes, with the mono pattern at 10 and the colour pattern at 26. Apart from these and
        // the flags it is left 0.
        uint32_t size = 26 + 8 * format->bpp;
        std::vector<uint8_t> rec(size, 0);
        mono.assign(8, 0);
        colour.assign(8 * format->bpp, 0);
        uint16_t flags;
        if (kind == BrushKind::Solid) {
            flags = 0x19;
            // A solid brush is uniform in both forms, all bits alike in the mono pattern and one
            // pixel value in the colour one, so pattern_pixel() can read it like a given pattern.
            uint8_t m = (rng() & 1) ? 0xFF : 0;
            mono.assign(8, m);
            uint32_t px = test::colour_pixel(uint32_t(rng()), format->bpp);
            for (unsigned i = 0; i < 8; ++i)
                for (unsigned j = 0; j < 8; ++j) {
                    std::vector<uint8_t> row(colour.begin() + i * format->bpp, colour.begin() + (i + 1) * format->bpp);
                    test::set_pixel(row, j, format->bpp, px);
                    std::copy(row.begin(), row.end(), colour.begin() + i * format->bpp);
                }
        } else {
            for (auto& b : mono) b = uint8_t(rng());
            for (auto& b : colour) b = uint8_t(rng());
            // Given: the pattern the destination uses is there; derived: the engine makes it from the other one.
            bool mono_given = mono_destination == (kind == BrushKind::Given);
            // Mono with Given, or colour with Derived, marks the mono pattern (02h); the other two
            // pairs mark the colour pattern (04h). Both areas hold random bytes, so an engine that
            // read the unmarked one would fail the comparison.
            flags = mono_given ? 0x02 : 0x04;
        }
        rec[0] = uint8_t(flags);
        std::copy(mono.begin(), mono.end(), rec.begin() + 10);
        std::copy(colour.begin(), colour.end(), rec.begin() + 26);
        x86::FarPtr at = gdi.allocate(size);
        machine.memory().write_bytes(at, rec);
        return at;
    }

    // The pattern's pixel at absolute (x, y) as the destination sees it.
    uint32_t pattern_pixel(BrushKind kind, bool mono_destination, const std::vector<uint8_t>& mono,
                           const std::vector<uint8_t>& colour, unsigned x, unsigned y, uint32_t text, uint32_t bk) {
        // The pattern is tied to the destination's coordinates modulo 8, not to the corner of the
        // blt, and the leftmost pixel is the top bit: at x 10 bit 7 - 2 = 5 decides.
        unsigned bpp = format->bpp;
        std::vector<uint8_t> crow(colour.begin() + (y % 8) * bpp, colour.begin() + (y % 8 + 1) * bpp);
        unsigned mbit = (mono[y % 8] >> (7 - x % 8)) & 1;
        uint32_t cpx = test::get_pixel(crow, x % 8, bpp);
        if (mono_destination) {
            if (kind == BrushKind::Derived) return cpx == test::colour_pixel(bk, bpp) ? 1 : 0;
            return mbit;
        }
        // A 1 bit becomes the background colour and a 0 bit the text colour. The mono case above
        // is the reverse: 1 where the pattern pixel equals the background colour, 0 elsewhere.
        if (kind == BrushKind::Derived) return test::colour_pixel(mbit ? bk : text, bpp);
        return cpx;
    }

    // Runs one blt through the engine and through the model, and compares every byte of the destination.
    void run_and_compare(const MemoryBlt& b, uint8_t rop, BrushKind brush_kind, const std::vector<uint8_t>& mono,
                         const std::vector<uint8_t>& colour, const std::string& what) {
        auto dinfo = gdi.bitmap(b.destination);
        bool dmono = dinfo.bmBitsPixel == 1;
        unsigned dbpp = dmono ? 1 : format->bpp;
        // Source and destination are read from snapshots taken before the engine runs. When both
        // are one bitmap, the model thus sees the old pixels whatever the overlap, and the engine
        // has to reach the same result by its choice of direction.
        Scans before = test::snapshot(gdi, b.destination);
        Scans src_before;
        unsigned sbpp = 0;
        if (!b.source.is_null()) {
            src_before = test::snapshot(gdi, b.source);
            sbpp = gdi.bitmap(b.source).bmBitsPixel == 1 ? 1 : format->bpp;
        }
        Scans expected = before;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x) {
                unsigned px = unsigned(b.dx + x), py = unsigned(b.dy + y);
                uint32_t d = test::get_pixel(before[py], px, dbpp);
                uint32_t s = 0;
                if (!b.source.is_null()) {
                    s = test::get_pixel(src_before[unsigned(b.sy + y)], unsigned(b.sx + x), sbpp);
                    // The source is brought into the destination's depth before the operation:
                    // mono 1 bits take the background colour and 0 bits the text colour, while a
                    // colour pixel becomes 1 if it equals the background colour.
                    if (sbpp == 1 && !dmono) s = test::colour_pixel(s ? b.background_colour : b.text_colour, dbpp);
                    if (sbpp != 1 && dmono) s = s == test::colour_pixel(b.background_colour, sbpp) ? 1 : 0;
                }
                uint32_t p = b.brush.is_null() ? 0
                                               : pattern_pixel(brush_kind, dmono, mono, colour, px, py,
                                                               b.text_colour, b.background_colour);
                test::set_pixel(expected[py], px, dbpp, test::apply_rop3(rop, p, s, d, dbpp));
            }
        engine.blt_memory(b);
        Scans after = test::snapshot(gdi, b.destination);
        // Goes over whole scans, so pixels outside the rectangle and the filler at the ends of the
        // scans must come through unchanged. A failure here returns from this function alone,
        // which is why the callers test HasFatalFailure() after it.
        for (size_t y = 0; y < after.size(); ++y)
            for (size_t i = 0; i < after[y].size(); ++i)
                ASSERT_EQ(after[y][i], expected[y][i]) << what << " scan " << y << " byte " << i;
    }

    // Members are built in this order and each needs ones above it: the kernel the machine, the
    // GDI side the kernel, and the engine the machine's memory and a staging block allocated by
    // gdi. Rearranging the initialiser list would not change that order.
    x86::Machine machine;
    win16::Kernel kernel;
    win16::GdiObjects gdi;
    RasterEngine engine;
    const PixelFormat* format = nullptr;
};

const ModeClass CLASSES[] = {ModeClass::BPP4, ModeClass::BPP8, ModeClass::BPP16, ModeClass::BPP32, ModeClass::PALETTISED};

TEST_F(RasterEngineTest, EveryRop3InEveryClassMatchesThePerPixelModel) {
    for (ModeClass cls : CLASSES) {
        use_class(cls);
        // Scan widths of both residues mod 4, so the last-word rule and dword-straddling rows both occur.
        x86::FarPtr colour_dst[2] = {gdi.create_bitmap(72, 20, format->bpp, uint16_t(72 * format->bpp / 8 + 4)),
                                     gdi.create_bitmap(71, 20, format->bpp, uint16_t((71 * format->bpp + 15) / 16 * 2 + 2))};
        // At 8 bpp the colour scans come to 76 and 74 bytes, the mono ones to 12 and 14: one a
        // multiple of 4, the other ending with a single word.
        x86::FarPtr mono_dst[2] = {gdi.create_bitmap(75, 20, 1, 12), gdi.create_bitmap(80, 20, 1, 14)};
        x86::FarPtr colour_src = gdi.create_bitmap(90, 20, format->bpp);
        x86::FarPtr mono_src = gdi.create_bitmap(90, 20, 1);
        // Seeded by the class, so each run draws the same cases. An added or removed rng() call
        // shifts all the draws after it.
        std::mt19937 rng{unsigned(cls)};
        for (bool mono_destination : {false, true})
            for (SourceKind kind : {SourceKind::Mono, SourceKind::Colour, SourceKind::SameBitmap})
                for (unsigned rop = 0; rop < 256; ++rop) {
                    x86::FarPtr dst = (mono_destination ? mono_dst : colour_dst)[rng() % 2];
                    auto dinfo = gdi.bitmap(dst);
                    x86::FarPtr src = kind == SourceKind::SameBitmap ? dst
                                      : kind == SourceKind::Mono      ? mono_src
                                                                      : colour_src;
                    auto sinfo = gdi.bitmap(src);
                    fill_random(dst, rng);
                    if (src != dst) fill_random(src, rng);
                    MemoryBlt b;
                    b.code = ROP3_OP_CODES[rop];
                    b.destination = dst;
                    b.source = src;
                    // Bounded by the narrower bitmap, so that both rectangles fit; the offsets
                    // below then range over what is left. A width of 70 in a 72-pixel destination
                    // leaves dx 0 to 2.
                    b.width = int16_t(1 + rng() % std::min<unsigned>(dinfo.bmWidth, sinfo.bmWidth));
                    b.height = int16_t(1 + rng() % 12);
                    b.dx = int16_t(rng() % (dinfo.bmWidth - b.width + 1));
                    b.sx = int16_t(rng() % (sinfo.bmWidth - b.width + 1));
                    b.dy = int16_t(rng() % (dinfo.bmHeight - b.height + 1));
                    b.sy = int16_t(rng() % (sinfo.bmHeight - b.height + 1));
                    b.text_colour = uint32_t(rng());
                    b.background_colour = uint32_t(rng());
                    if (rng() % 4 == 0) b.background_colour = b.text_colour ^ 0x00F00000;
                    BrushKind brush_kind = BrushKind(rng() % 3);
                    std::vector<uint8_t> mono, colour;
                    b.brush = make_brush(brush_kind, mono_destination, rng, mono, colour);
                    std::string what = "class " + std::to_string(int(cls)) + (mono_destination ? " mono" : " colour") +
                                       " dst, source kind " + std::to_string(int(kind)) + ", rop " +
                                       std::to_string(rop) + ", brush " + std::to_string(int(brush_kind));
                    run_and_compare(b, uint8_t(rop), brush_kind, mono, colour, what);
                    if (HasFatalFailure()) return;
                    // A brush is made for each blt, 2 * 3 * 256 = 1536 in a class, so they are
                    // freed one by one instead of piling up.
                    kernel.GlobalFree(b.brush.seg);
                }
    }
}

// Every row loop at every width from 1 to 70 pixels and every alignment of the destination within its first
// dword, against a source at every alignment of its own (mono: one that moves with the width).
TEST_F(RasterEngineTest, EveryWidthAndAlignmentMatchesThePerPixelModel) {
    struct Op {
        uint8_t rop;
        BrushKind brush;
    };
    // Copy, constant, pattern fill, pattern with destination, source with destination, three operands.
    const Op ops[] = {{0xCC, BrushKind::Given}, {0xF0, BrushKind::Solid}, {0xF0, BrushKind::Given},
                      {0x5A, BrushKind::Given}, {0x66, BrushKind::Given}, {0xB8, BrushKind::Given}};
    std::mt19937 rng(25);
    for (ModeClass cls : CLASSES)
        for (bool mono_destination : {false, true}) {
            use_class(cls);
            // Pixels in a dword: 32 for mono, 8 at 4 bpp, 1 at 32 bpp. It is also the number of
            // distinct alignments. The bitmaps are sized by it: dx reaches at most 2 * per_dword -
            // 1, and 70 pixels from there still end inside the scan.
            unsigned bpp = mono_destination ? 1 : format->bpp, per_dword = 32 / bpp;
            x86::FarPtr dst = gdi.create_bitmap(uint16_t(70 + 2 * per_dword), 3, uint8_t(bpp));
            x86::FarPtr src = gdi.create_bitmap(uint16_t(70 + 2 * per_dword), 3, uint8_t(bpp));
            for (int16_t width = 1; width <= 70; ++width)
                for (unsigned a = 0; a < per_dword; ++a)
                    for (unsigned b = 0; b < per_dword; ++b) {
                        // Mono would have 32 * 32 alignment pairs at each of 70 widths, so a
                        // single source alignment goes with each destination alignment. 7 and 32
                        // share no factor, so 32 successive widths bring each b round once: with a
                        // = 0, width 1 takes b 7 and width 2 takes 14.
                        if (mono_destination && b != (a + 7 * unsigned(width)) % per_dword) continue;
                        for (const Op& op : ops) {
                            fill_random(dst, rng);
                            fill_random(src, rng);
                            MemoryBlt blt;
                            blt.code = ROP3_OP_CODES[op.rop];
                            blt.destination = dst;
                            blt.source = src;
                            // One dword in from the left edge, so a write ahead of the span hits
                            // pixels of the same scan and is noticed.
                            blt.dx = int16_t(per_dword + a);
                            blt.sx = int16_t(b);
                            blt.dy = int16_t(rng() % 2);
                            blt.sy = int16_t(rng() % 2);
                            blt.width = width;
                            blt.height = 2;
                            std::vector<uint8_t> mono, colour;
                            blt.brush = make_brush(op.brush, mono_destination, rng, mono, colour);
                            std::string what = "class " + std::to_string(int(cls)) +
                                               (mono_destination ? " mono" : " colour") + " width " +
                                               std::to_string(width) + " at " + std::to_string(a) + " from " +
                                               std::to_string(b) + " rop " + std::to_string(op.rop);
                            run_and_compare(blt, op.rop, op.brush, mono, colour, what);
                            if (HasFatalFailure()) return;
                            kernel.GlobalFree(blt.brush.seg);
                        }
                    }
            gdi.delete_bitmap(dst);
            gdi.delete_bitmap(src);
        }
}

TEST_F(RasterEngineTest, HugeBitmapsAcrossSegmentBoundariesBothDirections) {
    const uint8_t rops[] = {0xCC, 0xF0, 0xB8, 0x55, 0x66, 0xE2, 0x1D};
    for (ModeClass cls : CLASSES) {
        use_class(cls);
        // 300-byte scans: 218 scans a segment and 136 fill bytes, three segments.
        uint16_t width = uint16_t(300 * 8 / format->bpp);
        x86::FarPtr colour_a = gdi.create_bitmap(width, 450, format->bpp, 300);
        x86::FarPtr colour_b = gdi.create_bitmap(width, 450, format->bpp, 300);
        x86::FarPtr mono_a = gdi.create_bitmap(2400, 450, 1, 300);
        ASSERT_EQ(gdi.bitmap(colour_a).bmScanSegment, 218);
        ASSERT_EQ(gdi.bitmap(colour_a).bmFillBytes, 136);
        std::mt19937 rng(100 + unsigned(cls));
        for (uint8_t rop : rops)
            for (int variant = 0; variant < 4; ++variant) {
                // 0: colour to colour top-down; 1: within one bitmap, source above (bottom-up);
                // 2: mono source to colour; 3: colour source to mono destination.
                x86::FarPtr dst = variant == 3 ? mono_a : colour_a;
                x86::FarPtr src = variant == 1 ? colour_a : variant == 2 ? mono_a : colour_b;
                if (variant == 3) src = colour_b;
                fill_random(dst, rng);
                if (src != dst) fill_random(src, rng);
                MemoryBlt b;
                b.code = ROP3_OP_CODES[rop];
                b.destination = dst;
                b.source = src;
                b.width = int16_t(1 + rng() % (width - 8));
                b.dx = int16_t(rng() % (width - b.width + 1));
                b.sx = int16_t(rng() % (width - b.width + 1));
                b.height = int16_t(5 + rng() % 40);
                // Segments change at scans 218 and 436. The destination starts between 200 and 216
                // and is 5 to 44 scans high, so it often runs over the first boundary, and it ends
                // by scan 260.
                b.dy = int16_t(200 + rng() % 17);
                // Within one bitmap the source lies 1 to 6 scans above, so the two can overlap,
                // and going top-down would then read rows already written. The other variants
                // start at scan 400 to 405; with at most 44 rows they can cross 436 and still end
                // before 450.
                b.sy = int16_t(variant == 1 ? b.dy - 1 - int(rng() % 6) : 400 + int(rng() % 6));
                b.text_colour = uint32_t(rng());
                b.background_colour = uint32_t(rng());
                std::vector<uint8_t> mono, colour;
                BrushKind kind = BrushKind(rng() % 3);
                b.brush = make_brush(kind, variant == 3, rng, mono, colour);
                run_and_compare(b, rop, kind, mono, colour,
                                "huge, class " + std::to_string(int(cls)) + " rop " + std::to_string(rop) + " variant " +
                                    std::to_string(variant));
                if (HasFatalFailure()) return;
                kernel.GlobalFree(b.brush.seg);
            }
        gdi.delete_bitmap(colour_a);
        gdi.delete_bitmap(colour_b);
        gdi.delete_bitmap(mono_a);
    }
}

// A record whose scans run past 64 KB of their segment: the offsets wrap to its start, as the 16-bit registers
// do, whether the rows are walked down or (source above, one bitmap) up, and also where the selector's limit
// reaches beyond 64 KB.
TEST_F(RasterEngineTest, ScanOffsetsWrapAt64K) {
    use_class(ModeClass::BPP8);
    x86::FarPtr whole = gdi.create_bitmap(256, 256, 8);
    x86::FarPtr other = gdi.create_bitmap(256, 8, 8);
    // The record is changed in a copy. fill_random(whole) below needs the original to reach the
    // full 64 KB.
    win16::BITMAP bm = gdi.bitmap(whole);
    uint16_t selector = x86::FarPtr::from_dword(bm.bmBits).seg;
    // A second selector on the same bytes with a limit of 1FFFFh. Through it an offset carried
    // past FFFFh stays within the limit and reaches other memory instead of faulting, so it takes
    // the comparison to show the error.
    uint16_t wide = machine.memory().alloc_selector(machine.memory().descriptor(selector).base, 0x1FFFF);
    bm.bmHeight = 6;
    struct Walk {
        uint8_t rop;
        bool same_bitmap;
        int16_t sy, dy;
    };
    const Walk walks[] = {{0xCC, false, 3, 0}, {0xCC, true, 0, 2}, {0xB8, false, 0, 1}, {0xB8, true, 1, 3},
                          {0xF0, false, 0, 0}, {0x66, true, 0, 1}};
    std::mt19937 rng(16);
    for (uint16_t sel : {selector, wide})
        for (const Walk& w : walks) {
            bm.bmBits = x86::FarPtr(sel, 0xFE00).to_dword();  // scan 2 on at the segment's start
            x86::FarPtr wrapping = gdi.allocate(sizeof bm);
            machine.memory().write(wrapping, bm);
            fill_random(whole, rng);
            fill_random(other, rng);
            MemoryBlt b;
            b.code = ROP3_OP_CODES[w.rop];
            b.destination = wrapping;
            b.source = w.same_bitmap ? wrapping : other;
            b.dx = 5;
            b.sx = 9;
            b.dy = w.dy;
            b.sy = w.sy;
            b.width = 200;
            b.height = 3;
            std::vector<uint8_t> mono, colour;
            b.brush = make_brush(BrushKind::Given, false, rng, mono, colour);
            run_and_compare(b, w.rop, BrushKind::Given, mono, colour,
                            "selector limit " + std::to_string(machine.memory().descriptor(sel).limit) + " rop " +
                                std::to_string(w.rop) + " from scan " + std::to_string(w.sy) + " to " +
                                std::to_string(w.dy));
            if (HasFatalFailure()) return;
        }
}

TEST_F(RasterEngineTest, RowsWiderThanTheStagingBufferGoInStrips) {
    struct Wide {
        ModeClass cls;
        bool mono_destination;
        SourceKind source;
        uint16_t width;
        int16_t dx, sx, dy, sy;
        uint8_t rop;
    };
    // At 32 bpp 5000 pixels are 20000 bytes a row. Where both sides are the same row of one
    // bitmap, the order of the strips matters: with dx 9 and sx 2, strips taken from left to right
    // would overwrite source pixels that the next strip still needs.
    const Wide cases[] = {
        {ModeClass::BPP32, false, SourceKind::Colour, 5000, 3, 7, 0, 1, 0xCC},
        {ModeClass::BPP32, false, SourceKind::Colour, 5000, 1, 0, 1, 0, 0xB8},
        {ModeClass::BPP32, false, SourceKind::SameBitmap, 5000, 9, 2, 1, 1, 0xCC},  // overlap, source left
        {ModeClass::BPP32, false, SourceKind::SameBitmap, 5000, 2, 9, 1, 1, 0xCC},  // overlap, source right
        {ModeClass::BPP32, false, SourceKind::SameBitmap, 5000, 9, 2, 2, 0, 0x66},  // and source above
        {ModeClass::BPP16, false, SourceKind::Mono, 9000, 5, 3, 0, 0, 0xE2},
        {ModeClass::BPP4, false, SourceKind::Mono, 20000, 5, 3, 0, 0, 0xCC},
        {ModeClass::BPP4, true, SourceKind::Colour, 20000, 5, 3, 0, 0, 0x88},
        {ModeClass::BPP8, true, SourceKind::Mono, 20000, 13, 6, 0, 1, 0xCC},
    };
    std::mt19937 rng(7);
    for (const Wide& w : cases) {
        use_class(w.cls);
        uint16_t span = uint16_t(w.width + 16);
        x86::FarPtr dst = gdi.create_bitmap(span, 4, w.mono_destination ? 1 : format->bpp);
        x86::FarPtr src = w.source == SourceKind::SameBitmap ? dst
                          : gdi.create_bitmap(span, 4, w.source == SourceKind::Mono ? 1 : format->bpp);
        fill_random(dst, rng);
        if (src != dst) fill_random(src, rng);
        MemoryBlt b;
        b.code = ROP3_OP_CODES[w.rop];
        b.destination = dst;
        b.source = src;
        b.width = int16_t(w.width);
        b.height = 2;
        b.dx = w.dx;
        b.sx = w.sx;
        b.dy = w.dy;
        b.sy = w.sy;
        b.text_colour = 0x00123456;
        b.background_colour = 0x80654321;
        std::vector<uint8_t> mono, colour;
        b.brush = make_brush(BrushKind::Given, w.mono_destination, rng, mono, colour);
        run_and_compare(b, w.rop, BrushKind::Given, mono, colour,
                        "wide class " + std::to_string(int(w.cls)) + " width " + std::to_string(w.width));
        if (HasFatalFailure()) return;
    }
}

// A scan that ends in the first half of a dword, at the very end of its memory: the last dword of a span is
// then read and written as a word, or the access would fault beyond the limit.
TEST_F(RasterEngineTest, LastDwordOfASpanEndingInItsFirstHalfIsAWord) {
    struct Edge {
        ModeClass cls;
        bool mono;
        uint16_t x1, x2;
    };
    // x1 to x2 inclusive. All these spans end in byte 4 or 5 of the scan, the first half of its
    // second dword: at 4 bpp pixel 9 lies in byte 4 and pixel 11 in byte 5.
    const Edge cases[] = {{ModeClass::BPP4, false, 8, 11}, {ModeClass::BPP4, false, 1, 9},
                          {ModeClass::BPP8, false, 4, 5},  {ModeClass::BPP8, false, 0, 5},
                          {ModeClass::BPP16, false, 2, 2}, {ModeClass::BPP16, false, 0, 2},
                          {ModeClass::BPP8, true, 32, 47}, {ModeClass::BPP8, true, 3, 40}};
    for (const Edge& e : cases)
        for (uint8_t rop : {0xCC, 0x00, 0x55, 0xF0, 0x5A, 0xB8}) {
            use_class(e.cls);
            // Six-byte scans, eight of them: 48 bytes, exactly the block's limit.
            uint16_t pixels = uint16_t(e.mono ? 48 : 48 / format->bpp);
            x86::FarPtr dst = gdi.create_bitmap(pixels, 8, e.mono ? 1 : format->bpp, 6);
            ASSERT_EQ(machine.memory().descriptor(x86::FarPtr::from_dword(gdi.bitmap(dst).bmBits).seg).limit, 47u);
            x86::FarPtr src = gdi.create_bitmap(pixels, 8, e.mono ? 1 : format->bpp, 6);
            std::mt19937 rng(e.x2 + rop);
            fill_random(dst, rng);
            fill_random(src, rng);
            MemoryBlt b;
            b.code = ROP3_OP_CODES[rop];
            b.destination = dst;
            b.source = src;
            b.dx = b.sx = int16_t(e.x1);
            b.width = int16_t(e.x2 - e.x1 + 1);
            // The last two of the eight scans. Scan 7 starts at byte 42 and its second dword at
            // 46, so a full access would take bytes 46 to 49, two past the limit of 47.
            b.dy = b.sy = 6;
            b.height = 2;
            std::vector<uint8_t> mono, colour;
            b.brush = make_brush(BrushKind::Given, e.mono, rng, mono, colour);
            run_and_compare(b, rop, BrushKind::Given, mono, colour,
                            "edge class " + std::to_string(int(e.cls)) + " x " + std::to_string(e.x1) + "-" +
                                std::to_string(e.x2) + " rop " + std::to_string(rop));
            if (HasFatalFailure()) return;
            gdi.delete_bitmap(dst);
            gdi.delete_bitmap(src);
        }
}

TEST_F(RasterEngineTest, LoopSelectionFoldsSolidPatterns) {
    use_class(ModeClass::BPP8);
    using L = RasterEngine::RowLoop;
    struct Pick {
        uint8_t rop;
        bool solid;
        L loop;
    };
    // A solid pattern is a constant, so its terms fold into the others and a simpler loop remains:
    // 5Ah (P XOR D) then needs just D, B8h just S and D, and F0h neither of them.
    const Pick cases[] = {
        {0xCC, false, &RasterEngine::loop_copy},        {0xAA, true, &RasterEngine::loop_nop},
        {0xF0, true, &RasterEngine::loop_constant},     {0xF0, false, &RasterEngine::loop_pattern_dest},
        {0xB8, true, &RasterEngine::loop_source_dest},  {0xB8, false, &RasterEngine::loop_general},
        {0x5A, true, &RasterEngine::loop_dest_only},    {0x5A, false, &RasterEngine::loop_pattern_dest},
        {0x66, false, &RasterEngine::loop_source_dest}, {0x55, false, &RasterEngine::loop_dest_only},
        {0x00, false, &RasterEngine::loop_constant},    {0xFF, true, &RasterEngine::loop_constant},
    };
    for (const Pick& c : cases) {
        // Sets the pattern state directly, without a brush. It must be in place before
        // select_rop_combine(), which folds it into the masks.
        engine.pattern.solid = c.solid;
        engine.pattern.rows.fill(0x5C);
        engine.select_rop_combine(ROP3_OP_CODES[c.rop]);
        EXPECT_TRUE(engine.loop == c.loop) << "rop " << int(c.rop) << " solid " << c.solid;
    }
    // PATCOPY with a solid brush writes the brush colour through the constant term.
    engine.pattern.solid = true;
    engine.select_rop_combine(ROP3_OP_CODES[0xF0]);
    EXPECT_EQ(engine.masks.m1, 0x5C5C5C5Cu);
    // A pen folded into the masks: XOR pen keeps D and XORs the colour in; copy pen is a constant.
    auto xor_pen = engine.select_pen_combine(*rop2_to_op_code(7), 0x12121212);
    // The pair is an XOR mask and an AND mask: the new pixel is D AND the second, XOR the first.
    // For the XOR pen D is kept whole and 12h XORed in; for the copy pen the AND mask 0 drops D
    // and leaves the colour.
    EXPECT_EQ(xor_pen, (std::pair<uint32_t, uint32_t>{0x12121212u, 0xFFFFFFFFu}));
    EXPECT_TRUE(engine.loop == &RasterEngine::loop_dest_only);
    auto copy_pen = engine.select_pen_combine(*rop2_to_op_code(13), 0x34343434);
    EXPECT_EQ(copy_pen, (std::pair<uint32_t, uint32_t>{0x34343434u, 0u}));
    EXPECT_TRUE(engine.loop == &RasterEngine::loop_constant);
}

TEST_F(RasterEngineTest, FetchKindFollowsTheAlignment) {
    struct Align {
        ModeClass cls;
        bool src_mono, dst_mono;
        uint16_t sx, dx;
        FetchKind kind;
        int8_t shift;
    };
    // For colour rows the distance is (dx - sx) * bpp bits: at 4 bpp 1 to 0 gives -4 and 0 to 3
    // gives 12, while 2 to 4 is 8 bits, a whole byte, and needs no shift. In the mono row for 32
    // bpp a dword holds one pixel, so dx 9 counts as position 0 and the shift is 0 - 5 = -5.
    const Align cases[] = {
        {ModeClass::BPP8, false, false, 1, 0, FetchKind::ColourRow, 0},       // one byte off: byte copy
        {ModeClass::BPP4, false, false, 1, 0, FetchKind::ColourRowShifted, -4},  // one nibble off: bit shift
        {ModeClass::BPP4, false, false, 0, 3, FetchKind::ColourRowShifted, 12},
        {ModeClass::BPP4, false, false, 2, 4, FetchKind::ColourRow, 0},
        {ModeClass::BPP4, true, false, 0, 3, FetchKind::MonoRowAsColour, 3},  // mono aligned to the nibble
        {ModeClass::BPP32, true, false, 5, 9, FetchKind::MonoRowAsColour, -5},
        {ModeClass::BPP8, true, true, 7, 0, FetchKind::MonoRow, -7},
        {ModeClass::BPP8, true, true, 0, 7, FetchKind::MonoRow, 7},
        {ModeClass::BPP16, false, true, 3, 2, FetchKind::ColourRowAsMono, 1},
    };
    for (const Align& a : cases) {
        use_class(a.cls);
        x86::FarPtr src = gdi.create_bitmap(64, 2, a.src_mono ? 1 : format->bpp);
        engine.setup_source_fetch(bitmap_info(machine.memory(), src), a.dst_mono, a.sx, 0, a.dx, 20, 0, 0);
        EXPECT_EQ(engine.fetch.kind, a.kind) << int(a.cls) << " " << a.sx << "->" << a.dx;
        EXPECT_EQ(engine.fetch.bit_shift, a.shift) << int(a.cls) << " " << a.sx << "->" << a.dx;
    }
}

TEST_F(RasterEngineTest, ScanWalkerCrossesSegmentsBothWays) {
    use_class(ModeClass::BPP8);
    x86::FarPtr bm = gdi.create_bitmap(300, 450, 8, 300);
    BitmapInfo info = bitmap_info(machine.memory(), bm);
    // Down from scan 216 across the boundary at 218, then back up from scan 219.
    ScanWalker w = engine.scan_address(info, 216);
    // The pointer is checked before each step. Scan 217 is the last of the first segment, so the
    // step to 218 has to change the selector.
    for (uint16_t y = 216; y < 222; ++y, w.step()) EXPECT_EQ(w.pointer, gdi.scan(bm, y)) << y;
    w = engine.scan_address(info, 219);
    // The reversal comes before the first step. From 219 down to 215 the boundary is then crossed
    // in the other direction.
    RasterEngine::reverse_scan_direction(w);
    for (int y = 219; y > 214; --y, w.step()) EXPECT_EQ(w.pointer, gdi.scan(bm, uint16_t(y))) << y;
    // Pixel addressing goes through the same scan addressing.
    auto px = engine.colour_pixel_address(info, 7, 437);
    // Pixel 7 at 8 bpp is the last byte of the dword at offset 4, which is the top byte in
    // little-endian order, hence bit 24. Scan 437 lies in the third segment.
    EXPECT_EQ(px.at, gdi.scan(bm, 437) + 4);
    EXPECT_EQ(px.mask, 0xFF000000u);
    EXPECT_EQ(px.bit, 24);
    // A record that names a segment increment but no scans per segment is addressed as a small bitmap
    // instead of looping for ever.
    BitmapInfo broken = info;
    broken.scan_segment = 0;
    EXPECT_EQ(engine.scan_address(broken, 5).pointer, (x86::FarPtr{info.bits.seg, uint16_t(5 * 300)}));
    auto mono = engine.mono_pixel_address(info, 13, 3);
    // Pixel 13 is in byte 1; counted from the top it is bit 7 - 5 = 2, mask 04h.
    EXPECT_EQ(mono.at, gdi.scan(bm, 3) + 1);
    EXPECT_EQ(mono.mask, 0x04u);
}

// The operation code evaluated on whole pixel values by its monomials 1, D, S, P, SD, PD, PS, PSD.
uint32_t evaluate_code(OpCode code, uint32_t p, uint32_t s, uint32_t d, uint32_t ones) {
    // Writes an operation as an XOR of AND terms. Bit k of the code takes in monomial[k]: 58h has
    // bits 3, 4 and 6 and means P ^ (S & D) ^ (P & S), which is the operation B8h. `ones` is the
    // constant 1 over the pixel's width and also cuts the result to that width.
    const uint32_t monomial[8] = {ones, d, s, p, s & d, p & d, p & s, p & s & d};
    uint32_t r = 0;
    for (unsigned k = 0; k < 8; ++k)
        if (code >> k & 1) r ^= monomial[k];
    return r & ones;
}

// Fills a dword with copies of one pixel: 12h at 8 bpp gives 12121212h. The pixel must have no
// bits above bpp, or the copies would run into each other.
uint32_t replicate(uint32_t pixel, unsigned bpp) {
    uint32_t r = 0;
    for (unsigned i = 0; i < 32; i += bpp) r |= pixel << i;
    return r;
}

// Codes built from the given monomial bits only.
std::vector<OpCode> codes_over(std::initializer_list<unsigned> bits) {
    // Runs through the subsets of `bits`: bit i of m decides on the i-th listed term, so for {0,
    // 1, 2, 4} the mask m = 9 picks 0 and 4 and gives code 11h. Four terms make 16 codes.
    std::vector<OpCode> codes;
    for (unsigned m = 0; m < (1u << bits.size()); ++m) {
        OpCode c = 0;
        unsigned i = 0;
        for (unsigned b : bits) c = OpCode(c | ((m >> i++) & 1) << b);
        codes.push_back(c);
    }
    return codes;
}

TEST_F(RasterEngineTest, TextFormTurnsGlyphBitsIntoPixels) {
    std::mt19937 rng(11);
    for (ModeClass cls : CLASSES)
        for (bool mono : {false, true}) {
            use_class(cls);
            unsigned bpp = mono ? 1 : format->bpp;
            uint32_t ones = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
            x86::FarPtr dst = gdi.create_bitmap(70, 1, uint8_t(bpp));
            // Text has no pattern, so the codes are built from 1, D, S and SD, with the glyph bits
            // as S.
            for (OpCode code : codes_over({0, 1, 2, 4})) {
                fill_random(dst, rng);
                uint16_t x1 = uint16_t(rng() % 70), x2 = uint16_t(x1 + rng() % (70 - x1));
                std::vector<uint8_t> band(16);
                for (auto& b : band) b = uint8_t(rng());
                uint32_t c1 = rng() & ones, c2 = rng() & ones;
                if (mono) c1 = c1 ? 0xFFFFFFFFu : 0, c2 = c2 ? 0xFFFFFFFFu : 0;
                Scans before = test::snapshot(gdi, dst);
                // Works below blt_memory(): choose the combine, set the destination, hand it to
                // the span masks for x1 to x2, then run one row. A mono colour is passed as a
                // dword of zeros or ones, the counterpart of replicate().
                if (mono)
                    engine.select_text_combine_mono(code, c1, c2);
                else
                    engine.select_text_combine_colour(code, replicate(c1, bpp), replicate(c2, bpp));
                engine.destination = engine.scan_address(bitmap_info(machine.memory(), dst), 0);
                if (mono)
                    engine.mono_span_masks(x1, x2, engine.destination);
                else
                    engine.colour_span_masks(x1, x2, engine.destination);
                engine.combine_row(band.data());
                Scans expected = before;
                // At 8 bpp and x1 = 6 the first dword begins at pixel 4, so pixel 6 takes bit 2 of
                // the band, counted from the top.
                unsigned first = x1 / (32 / bpp) * (32 / bpp);  // the band starts at the first dword's pixel
                for (unsigned x = x1; x <= x2; ++x) {
                    unsigned bit = (band[(x - first) / 8] >> (7 - (x - first) % 8)) & 1;
                    uint32_t d = test::get_pixel(before[0], x, bpp);
                    uint32_t glyph = bit ? ones : 0;
                    // c1 enters for all pixels of the span and c2 for glyph pixels, so code 05h
                    // gives c1 where the bit is 0 and c1 ^ c2 where it is 1.
                    uint32_t r = ((code & 1) ? c1 & ones : 0) ^ ((code & 2) ? d : 0) ^ ((code & 4) ? c2 & glyph : 0) ^
                                 ((code & 0x10) ? glyph & d : 0);
                    test::set_pixel(expected[0], x, bpp, r & ones);
                }
                ASSERT_EQ(test::snapshot(gdi, dst), expected)
                    << "class " << int(cls) << (mono ? " mono" : "") << " code " << int(code) << " x " << x1 << "-" << x2;
            }
        }
}

TEST_F(RasterEngineTest, HatchFormChangesOnlyHatchPixels) {
    std::mt19937 rng(12);
    for (ModeClass cls : CLASSES)
        for (bool mono : {false, true}) {
            use_class(cls);
            unsigned bpp = mono ? 1 : format->bpp;
            uint32_t ones = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
            x86::FarPtr dst = gdi.create_bitmap(70, 12, uint8_t(bpp));
            // The terms are 1, D, P and PD. None has S, which is why combine_row() can be given a
            // null source further down.
            for (OpCode code : codes_over({0, 1, 3, 5}))
                for (uint8_t hatch : {uint8_t(0x81), uint8_t(rng()), uint8_t(0xFF)}) {
                    fill_random(dst, rng);
                    uint16_t y = uint16_t(rng() % 12);
                    uint16_t x1 = uint16_t(rng() % 70), x2 = uint16_t(x1 + rng() % (70 - x1));
                    std::vector<uint8_t> mono_pattern, colour_pattern;
                    x86::FarPtr brush = make_brush(BrushKind::Given, mono, rng, mono_pattern, colour_pattern);
                    Scans before = test::snapshot(gdi, dst);
                    if (mono) {
                        engine.setup_mono_pattern(brush, y, 0, 0);
                        engine.select_hatch_combine_mono(code, hatch);
                    } else {
                        engine.setup_colour_pattern(brush, y, 0, 0);
                        engine.select_hatch_combine_colour(code, hatch);
                    }
                    engine.destination = engine.scan_address(bitmap_info(machine.memory(), dst), y);
                    if (mono)
                        engine.mono_span_masks(x1, x2, engine.destination);
                    else
                        engine.colour_span_masks(x1, x2, engine.destination);
                    engine.combine_row(nullptr);
                    Scans expected = before;
                    for (unsigned x = x1; x <= x2; ++x) {
                        // The hatch byte repeats every 8 pixels from absolute x 0, top bit first:
                        // 81h touches x 0, 7, 8, 15 and so on. Skipped pixels keep the value from
                        // `before`.
                        if (!((hatch >> (7 - x % 8)) & 1)) continue;
                        uint32_t p = pattern_pixel(BrushKind::Given, mono, mono_pattern, colour_pattern, x, y, 0, 0);
                        uint32_t d = test::get_pixel(before[y], x, bpp);
                        test::set_pixel(expected[y], x, bpp, evaluate_code(code, p, 0, d, ones));
                    }
                    ASSERT_EQ(test::snapshot(gdi, dst), expected) << "class " << int(cls) << (mono ? " mono" : "")
                                                                  << " code " << int(code) << " hatch " << int(hatch);
                    kernel.GlobalFree(brush.seg);
                }
        }
}

TEST_F(RasterEngineTest, AppendBrushToABltHeader) {
    for (ModeClass cls : CLASSES) {
        use_class(cls);
        std::mt19937 rng{unsigned(cls)};
        for (BrushKind kind : {BrushKind::Solid, BrushKind::Given}) {
            std::vector<uint8_t> mono, colour;
            x86::FarPtr brush = make_brush(kind, false, rng, mono, colour);
            HostPacket packet;
            packet.header[2] = 0x04;  // a flag already set stays
            // The brush is appended at the current end of the header, so out_header has to hold
            // the length so far; it grows by the bytes added.
            packet.out_header = BltHeader::SIZE;
            PaletteTranslation translation;
            std::array<uint16_t, 256> table;
            // Turns c into 255 - c, which is never c itself, so a byte sent without translation
            // differs from the expected one.
            for (unsigned i = 0; i < 256; ++i) table[i] = uint16_t(255 - i);
            if (cls == ModeClass::PALETTISED) translation.install(table);
            engine.append_brush(packet, translation, brush, 0, 0);
            // A solid brush travels as one dword of colour, a pattern as 8 * bpp bytes: 32 at 4
            // bpp, 256 at 32 bpp. The flag byte tells them apart, with bit 0 for solid and bit 1
            // for a pattern.
            size_t n = kind == BrushKind::Solid ? 4 : 8 * format->bpp;
            EXPECT_EQ(packet.out_header, BltHeader::SIZE + n) << int(cls);
            EXPECT_EQ(packet.header[2], kind == BrushKind::Solid ? 0x05 : 0x06) << int(cls);
            for (size_t i = 0; i < n; ++i) {
                uint8_t want = cls == ModeClass::PALETTISED ? uint8_t(255 - colour[i]) : colour[i];
                ASSERT_EQ(packet.header[BltHeader::SIZE + i], want) << int(cls) << " byte " << i;
            }
        }
    }
    // A mono pattern brush is expanded for the colours first: 0 bits text, 1 bits background.
    use_class(ModeClass::BPP8);
    std::mt19937 rng(3);
    std::vector<uint8_t> mono, colour;
    x86::FarPtr brush = make_brush(BrushKind::Derived, false, rng, mono, colour);
    HostPacket packet;
    packet.out_header = BltHeader::SIZE;
    // The translation passed here has no table installed, so the colours 11h and 22h must arrive
    // unchanged.
    engine.append_brush(packet, PaletteTranslation{}, brush, 0x11, 0x22);
    for (unsigned i = 0; i < 64; ++i)
        EXPECT_EQ(packet.header[BltHeader::SIZE + i], (mono[i / 8] >> (7 - i % 8)) & 1 ? 0x22 : 0x11) << i;
}

// A brush realised with an origin and drawn with PATCOPY: pixel (x, y) shows the logical pattern pixel
// ((x - origin x) mod 8, (y - origin y) mod 8), whatever the rectangle's position and the walk.
TEST_F(RasterEngineTest, RealisedBrushesDrawAlignedToTheirOrigin) {
    for (ModeClass cls : CLASSES) {
        use_class(cls);
        unsigned bpp = format->bpp;
        x86::FarPtr pattern = gdi.create_bitmap(8, 8, uint8_t(bpp));
        std::mt19937 rng{unsigned(cls)};
        fill_random(pattern, rng);
        Scans logical = test::snapshot(gdi, pattern);
        x86::FarPtr dst = gdi.create_bitmap(40, 24, uint8_t(bpp));
        PhysicalObjects objects(machine.memory(), *format);
        for (int16_t ox : {0, 3, 13})
            for (int16_t oy : {0, 6}) {
                x86::FarPtr brush = gdi.allocate(phys_brush_size(*format));
                // The origin goes in as a packed point, y in the segment half and x in the offset
                // half.
                ASSERT_EQ(objects.REALIZEOBJECT(dst, win16::OBJ_BRUSH, gdi.create_pattern_brush(pattern), brush,
                                                {uint16_t(oy), uint16_t(ox)}),
                          1u);
                MemoryBlt b;
                b.code = ROP3_OP_CODES[0xF0];
                b.destination = dst;
                b.brush = brush;
                b.dx = int16_t(1 + rng() % 9);
                b.dy = int16_t(rng() % 5);
                b.width = 29;
                b.height = 19;
                engine.blt_memory(b);
                Scans after = test::snapshot(gdi, dst);
                // Reducing the origin modulo 8 and adding 8 keeps the index from going negative: x
                // 1 with origin 13 is 1 - 5 + 8 = 4.
                for (int y = b.dy; y < b.dy + b.height; ++y)
                    for (int x = b.dx; x < b.dx + b.width; ++x)
                        ASSERT_EQ(test::get_pixel(after[unsigned(y)], unsigned(x), bpp),
                                  test::get_pixel(logical[unsigned((y - oy % 8 + 8) % 8)], unsigned((x - ox % 8 + 8) % 8), bpp))
                            << int(cls) << " origin " << ox << "," << oy << " at " << x << "," << y;
            }
    }
}

} // namespace
} // namespace card
