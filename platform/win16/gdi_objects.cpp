/*
 * Builds GDI records (bitmaps, pens, brushes, cursor shapes, draw modes) in the emulated global
 * heap and hands out far pointers to them. Bitmaps take two blocks, the BITMAP record and its
 * bits, and the row functions find their data by reading the record again on each call. create()
 * fixes the layout that scan() and plane_row() later follow, so the three must change together.
 */
#include "platform/win16/gdi_objects.h"

#include <stdexcept>

namespace win16 {

// Blocks come zeroed, and a full heap throws, so callers need no null check. Nothing here tracks
// the blocks: delete_bitmap() frees a bitmap's two, the others stay allocated until the caller
// frees them.
x86::FarPtr GdiObjects::allocate(uint32_t bytes) {
    uint16_t sel = k_.GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes);
    if (sel == 0) throw std::runtime_error("global heap exhausted");
    return k_.GlobalLock(sel);
}

x86::FarPtr GdiObjects::create_bitmap(uint16_t width, uint16_t height, uint8_t bits_pixel, uint16_t width_bytes) {
    return create(width, height, 1, bits_pixel, width_bytes);
}

x86::FarPtr GdiObjects::create_plane_bitmap(uint16_t width, uint16_t height, uint16_t width_bytes) {
    return create(width, height, 4, 1, width_bytes);
}

x86::FarPtr GdiObjects::create(uint16_t width, uint16_t height, uint8_t planes, uint8_t bits_pixel,
                               uint16_t width_bytes) {
    // Zero asks for the smallest row of whole 16-bit words: 17 pixels at 1 bit give (17 + 15) / 16
    // * 2 = 4 bytes. A width of 0 still yields 0 and is rejected next.
    if (width_bytes == 0) width_bytes = uint16_t((uint32_t(width) * bits_pixel + 15) / 16 * 2);
    if (width_bytes == 0 || width_bytes % 2 != 0) throw std::invalid_argument("scan bytes must be even and non-zero");
    const uint32_t stride = uint32_t(width_bytes) * planes;
    if (stride > 0x10000) throw std::invalid_argument("one scan must fit in a segment");
    BITMAP bm{};
    bm.bmWidth = width;
    bm.bmHeight = height;
    bm.bmWidthBytes = width_bytes;
    bm.bmPlanes = planes;
    bm.bmBitsPixel = bits_pixel;
    uint32_t total = stride * height;
    uint32_t bytes = total;
    // Past 64K no scan may straddle a segment, so each segment holds whole scans and leaves a gap.
    // For 640 x 480 at 8 bits the stride is 640: 102 scans per segment, 256 fill bytes, 5
    // segments, the last with 72 scans, 308224 bytes in all.
    if (total > 0x10000) {
        uint16_t per_segment = uint16_t(0x10000 / stride);
        uint32_t segments = (height + per_segment - 1) / per_segment;
        bm.bmSegmentIndex = Kernel::AHINCR;
        bm.bmScanSegment = per_segment;
        bm.bmFillBytes = uint16_t(0x10000 - per_segment * stride);
        bytes = (segments - 1) * 0x10000 + (height - (segments - 1) * per_segment) * stride;
    }
    // A bitmap of height 0 still gets a small block, so bmBits always points at memory.
    x86::FarPtr bits = allocate(bytes == 0 ? 2 : bytes);
    bm.bmBits = bits.to_dword();
    bm.bmWidthPlanes = uint32_t(width_bytes) * height;
    x86::FarPtr rec = allocate(sizeof(BITMAP));
    k_.memory().write(rec, bm);
    return rec;
}

void GdiObjects::delete_bitmap(x86::FarPtr rec) {
    // The bits go first, because their address is stored in the record.
    k_.GlobalFree(x86::FarPtr::from_dword(bitmap(rec).bmBits).seg);
    k_.GlobalFree(rec.seg);
}

uint32_t GdiObjects::scan_stride(x86::FarPtr rec) const {
    BITMAP bm = bitmap(rec);
    return uint32_t(bm.bmWidthBytes) * bm.bmPlanes;
}

// A segment index of 0 marks a bitmap that fits one segment. Otherwise y is split by scans per
// segment: with 102 of them and a stride of 640, scan 200 is scan 98 of the second segment, at
// offset 62720. y must lie below the bitmap's height.
x86::FarPtr GdiObjects::scan(x86::FarPtr rec, uint16_t y) const {
    BITMAP bm = bitmap(rec);
    const uint32_t stride = scan_stride(rec);
    x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
    if (bm.bmSegmentIndex == 0) return {bits.seg, uint16_t(bits.off + y * stride)};
    uint16_t segment = uint16_t(y / bm.bmScanSegment);
    uint16_t within = uint16_t(y % bm.bmScanSegment);
    return {uint16_t(bits.seg + segment * bm.bmSegmentIndex), uint16_t(bits.off + within * stride)};
}

std::vector<uint8_t> GdiObjects::read_scan(x86::FarPtr rec, uint16_t y) const {
    return k_.memory().read_bytes(scan(rec, y), scan_stride(rec));
}

void GdiObjects::write_scan(x86::FarPtr rec, uint16_t y, std::span<const uint8_t> bytes) {
    // Shorter data is allowed and leaves the rest of the scan as it was.
    if (bytes.size() > scan_stride(rec)) throw std::invalid_argument("scan data longer than the scan");
    k_.memory().write_bytes(scan(rec, y), bytes);
}

x86::FarPtr GdiObjects::plane_row(x86::FarPtr rec, uint16_t y, uint8_t plane) const {
    BITMAP bm = bitmap(rec);
    if (plane >= bm.bmPlanes) throw std::invalid_argument("no such plane");
    // The planes of one scan lie side by side, so with 80 bytes per plane row, plane 2 starts 160
    // bytes into the scan.
    return scan(rec, y) + uint16_t(plane * bm.bmWidthBytes);
}

std::vector<uint8_t> GdiObjects::read_plane_row(x86::FarPtr rec, uint16_t y, uint8_t plane) const {
    return k_.memory().read_bytes(plane_row(rec, y, plane), bitmap(rec).bmWidthBytes);
}

void GdiObjects::write_plane_row(x86::FarPtr rec, uint16_t y, uint8_t plane, std::span<const uint8_t> bytes) {
    if (bytes.size() > bitmap(rec).bmWidthBytes) throw std::invalid_argument("row data longer than the plane row");
    k_.memory().write_bytes(plane_row(rec, y, plane), bytes);
}

x86::FarPtr GdiObjects::create_pen(uint16_t style, int16_t width, uint32_t colour) {
    x86::FarPtr p = allocate(sizeof(LOGPEN));
    k_.memory().write(p, LOGPEN{style, {width, 0}, colour});
    return p;
}

x86::FarPtr GdiObjects::create_brush(uint16_t style, uint32_t colour, uint16_t hatch, uint32_t physical_bk) {
    // The four extra bytes hold the physical background colour directly behind the LOGBRUSH.
    x86::FarPtr p = allocate(sizeof(LOGBRUSH) + 4);
    k_.memory().write(p, LOGBRUSH{style, colour, hatch});
    k_.memory().write32(p + sizeof(LOGBRUSH), physical_bk);
    return p;
}

x86::FarPtr GdiObjects::create_pattern_brush(x86::FarPtr pattern_bitmap) {
    // The colour field carries the far pointer to the BITMAP record. The bitmap is not copied and
    // must outlive the brush's use.
    return create_brush(BS_PATTERN, pattern_bitmap.to_dword());
}

x86::FarPtr GdiObjects::create_cursor_shape(uint16_t hot_x, uint16_t hot_y, uint16_t width, uint16_t height,
                                            std::span<const uint8_t> and_mask, std::span<const uint8_t> xor_mask) {
    const uint16_t width_bytes = uint16_t((width + 15) / 16 * 2);
    const uint32_t mask_bytes = uint32_t(width_bytes) * height;
    if (and_mask.size() != mask_bytes || xor_mask.size() != mask_bytes)
        throw std::invalid_argument("each mask must hold width bytes x height bytes");
    // A 12-byte header, then the AND mask, then the XOR mask. A 32 x 32 shape has 128 bytes per
    // mask, so the XOR mask starts at 140 and the block is 268 bytes.
    x86::FarPtr p = allocate(12 + 2 * mask_bytes);
    x86::Memory& mem = k_.memory();
    const uint16_t header[6] = {hot_x, hot_y, width, height, width_bytes, 0x0101};
    for (unsigned i = 0; i < 6; ++i) mem.write16(p + uint16_t(2 * i), header[i]);
    mem.write_bytes(p + 12, and_mask);
    mem.write_bytes(p + uint16_t(12 + mask_bytes), xor_mask);
    return p;
}

x86::FarPtr GdiObjects::create_drawmode(int16_t rop2, uint32_t text_colour, uint32_t bk_colour, int16_t bk_mode) {
    // Fields not set below stay zero.
    DRAWMODE dm{};
    dm.Rop2 = rop2;
    dm.bkMode = bk_mode;
    dm.bkColor = bk_colour;
    dm.TextColor = text_colour;
    x86::FarPtr p = allocate(sizeof(DRAWMODE));
    k_.memory().write(p, dm);
    return p;
}

} // namespace win16
