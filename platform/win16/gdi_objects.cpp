#include "platform/win16/gdi_objects.h"

#include <stdexcept>

namespace win16 {

x86::FarPtr GdiObjects::allocate(uint32_t bytes) {
    uint16_t sel = k_.GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes);
    if (sel == 0) throw std::runtime_error("global heap exhausted");
    return k_.GlobalLock(sel);
}

x86::FarPtr GdiObjects::create_bitmap(uint16_t width, uint16_t height, uint8_t bits_pixel, uint16_t width_bytes) {
    if (width_bytes == 0) width_bytes = uint16_t((uint32_t(width) * bits_pixel + 15) / 16 * 2);
    if (width_bytes == 0 || width_bytes % 2 != 0) throw std::invalid_argument("scan bytes must be even and non-zero");
    BITMAP bm{};
    bm.bmWidth = width;
    bm.bmHeight = height;
    bm.bmWidthBytes = width_bytes;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = bits_pixel;
    uint32_t total = uint32_t(width_bytes) * height;
    uint32_t bytes = total;
    if (total > 0x10000) {
        uint16_t per_segment = uint16_t(0x10000 / width_bytes);
        uint32_t segments = (height + per_segment - 1) / per_segment;
        bm.bmSegmentIndex = Kernel::AHINCR;
        bm.bmScanSegment = per_segment;
        bm.bmFillBytes = uint16_t(0x10000 - uint32_t(per_segment) * width_bytes);
        bytes = (segments - 1) * 0x10000 + (height - (segments - 1) * per_segment) * uint32_t(width_bytes);
    }
    x86::FarPtr bits = allocate(bytes == 0 ? 2 : bytes);
    bm.bmBits = bits.to_dword();
    bm.bmWidthPlanes = total;
    x86::FarPtr rec = allocate(sizeof(BITMAP));
    k_.memory().write(rec, bm);
    return rec;
}

void GdiObjects::delete_bitmap(x86::FarPtr rec) {
    k_.GlobalFree(x86::FarPtr::from_dword(bitmap(rec).bmBits).seg);
    k_.GlobalFree(rec.seg);
}

x86::FarPtr GdiObjects::scan(x86::FarPtr rec, uint16_t y) const {
    BITMAP bm = bitmap(rec);
    x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
    if (bm.bmSegmentIndex == 0) return {bits.seg, uint16_t(bits.off + uint32_t(y) * bm.bmWidthBytes)};
    uint16_t segment = uint16_t(y / bm.bmScanSegment);
    uint16_t within = uint16_t(y % bm.bmScanSegment);
    return {uint16_t(bits.seg + segment * bm.bmSegmentIndex), uint16_t(bits.off + uint32_t(within) * bm.bmWidthBytes)};
}

std::vector<uint8_t> GdiObjects::read_scan(x86::FarPtr rec, uint16_t y) const {
    return k_.memory().read_bytes(scan(rec, y), bitmap(rec).bmWidthBytes);
}

void GdiObjects::write_scan(x86::FarPtr rec, uint16_t y, std::span<const uint8_t> bytes) {
    if (bytes.size() > bitmap(rec).bmWidthBytes) throw std::invalid_argument("scan data longer than the scan");
    k_.memory().write_bytes(scan(rec, y), bytes);
}

x86::FarPtr GdiObjects::create_pen(uint16_t style, int16_t width, uint32_t colour) {
    x86::FarPtr p = allocate(sizeof(LOGPEN));
    k_.memory().write(p, LOGPEN{style, {width, 0}, colour});
    return p;
}

x86::FarPtr GdiObjects::create_brush(uint16_t style, uint32_t colour, uint16_t hatch, uint32_t physical_bk) {
    x86::FarPtr p = allocate(sizeof(LOGBRUSH) + 4);
    k_.memory().write(p, LOGBRUSH{style, colour, hatch});
    k_.memory().write32(p + sizeof(LOGBRUSH), physical_bk);
    return p;
}

x86::FarPtr GdiObjects::create_pattern_brush(x86::FarPtr pattern_bitmap) {
    return create_brush(BS_PATTERN, pattern_bitmap.to_dword());
}

x86::FarPtr GdiObjects::create_drawmode(int16_t rop2, uint32_t text_colour, uint32_t bk_colour, int16_t bk_mode) {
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
