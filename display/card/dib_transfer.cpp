/*
 * Carries out sets and gets between DIBs and device bitmaps. dib_transfer checks the call and has
 * setup_set or setup_get fill table_ and a row converter; memory_transfer runs that converter over
 * a bitmap's rows, while screen_transfer converts into the staging buffer and sends the rows to
 * the host. table_, set_ and get_ are rebuilt by each call that reaches setup, so setup must
 * precede the transfer and one object can't serve two calls at once. A get writes its colour table
 * during setup, so a later refusal leaves the BITMAPINFO changed.
 */
#include "display/card/dib_transfer.h"

#include "display/card/driver.h"
#include "display/card/huge_pointer.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_module.h"

#include <algorithm>

namespace card {

namespace {

constexpr uint16_t DEVICE_BITS_PIXEL = 9;
constexpr uint16_t DIB_REFUSED = 0xE0EE;
// Rows start 4 bytes into the staging buffer because a packet may begin up to a dword before its
// first converted pixel, when the aligned left edge lies left of the source start.
constexpr uint16_t DIB_STAGING_START = 4;

bool supported_bit_count(uint16_t bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 24; }

// Pixels of the DIB's 32-bit unit: a source row starts on one.
int32_t dib_unit_pixels(uint16_t bits) { return bits == 24 ? 4 : 32 / bits; }

} // namespace

// Rectangles that don't overlap end with left at or past right, or top at or past bottom, which
// empty() reports; the edges are not put back in order.
void DibRect::intersect(const DibRect& r) {
    left = std::max(left, r.left);
    top = std::max(top, r.top);
    right = std::min(right, r.right);
    bottom = std::min(bottom, r.bottom);
}

DibRect dib_screen_clip(const x86::Memory& m, uint16_t width, uint16_t height, x86::FarPtr clip) {
    DibRect r{0, 0, width, height};
    if (!clip.is_null()) {
        auto c = m.read<win16::RECT>(clip);
        r.intersect({c.left, c.top, c.right, c.bottom});
    }
    return r;
}

std::optional<DibScans> dib_scans(const DibHeader& h, uint16_t start, uint16_t scans) {
    // The sign is tested on all 32 bits before the low word is taken. A height of 100 with start
    // 90 and scans 20 gives 10 scans; a height of 0x10000 becomes 0 and is refused for any start.
    if (h.height <= 0) return std::nullopt;
    auto height = uint16_t(h.height);
    if (start >= height) return std::nullopt;
    return DibScans{height, std::min<uint16_t>(scans, uint16_t(height - start))};
}

DibTransfer::DibTransfer(CardDriver& d) : d_(d), m_(d.kernel().memory()) {}

// result holds the answer that the next failing check will give and is changed between groups of
// checks, so moving a check can change how a refusal is reported. scans_done is written only once
// the scans are known; earlier refusals leave the caller's value.
DibResult DibTransfer::dib_transfer(const DibCall& c, uint16_t& scans_done) {
    DibResult result = DibResult::REFUSED_FORMAT;
    const DibHeader h = DibHeader::read(m_, c.info);
    // A BITMAP record has 0 in its first word, so a nonzero word means the screen.
    const bool screen = m_.read16(c.destination) != 0;
    const bool mono = !screen && m_.read8(c.destination + DEVICE_BITS_PIXEL) == 1;
    // Declared up here because C++ does not let the gotos jump over its initialisation.
    std::optional<DibScans> s;
    if (!supported_bit_count(h.bit_count)) goto refused;
    result = DibResult::REFUSED;
    if (screen && c.get) goto refused;
    if (!(c.get ? setup_get(c, mono, h) : setup_set(c, mono, h))) goto refused;
    result = DibResult::REFUSED_FORMAT;
    // The unsigned comparison catches negative widths too: -1 becomes 0xFFFFFFFF.
    if (uint32_t(h.width) >= 0x8000 || h.height <= 0) goto refused;
    result = DibResult::REFUSED;
    s = dib_scans(h, c.start, c.scans);
    if (!s) goto refused;
    scans_done = s->scans;
    // Without a bits pointer no pixels move; the call reports the size of the whole DIB, not of
    // the scans asked for. A width of 10 at 4 bits is 40 bits, so 2 dwords or 8 bytes a row, and
    // 20 rows give 160.
    if (c.bits.is_null()) {
        m_.write32(c.info + DibHeader::SIZE_IMAGE, h.row_bytes() * s->height);
        return DibResult::DONE;
    }
    if (!screen) {
        memory_transfer(c, h, *s);
        return DibResult::DONE;
    }
    result = screen_transfer(c, h, *s);
    if (result == DibResult::DONE) return result;
refused:
    d_.kernel().machine().ports().out16(d_.build_traits().dib_diag_port, DIB_REFUSED);
    return result;
}

bool DibTransfer::setup_set(const DibCall& c, bool mono, const DibHeader& h) {
    const ModeClass mc = d_.mode_class();
    set_ = SetRowConverter{};
    set_.dib_bits = uint8_t(h.bit_count);
    set_.device_bits = mono ? 1 : d_.format().bpp;
    set_.table = &table_;
    // Up to 8 bits a pixel, each DIB index can be translated once in advance. A 24-bit DIB has no
    // such table, so the cases further down choose a conversion for each pixel instead.
    if (h.bit_count <= 8) {
        table_.fill(0);
        uint16_t count = dib_colour_count(h.clr_used, uint16_t(1u << h.bit_count));
        dib_translate_colour_table(m_, h.colour_table(c.info), count, mc, mono, table_);
        set_.map = DibToDevice::TABLE;
        return true;
    }
    if (mono) {
        set_.map = DibToDevice::MONO_382;
        return true;
    }
    switch (mc) {
    case ModeClass::BPP4: set_.map = DibToDevice::TO_4BPP; return true;
    case ModeClass::BPP8: set_.map = DibToDevice::TO_8BPP; return true;
    case ModeClass::BPP16: set_.map = DibToDevice::TO_15BPP; return true;
    case ModeClass::BPP32: set_.map = DibToDevice::TO_32BPP; return true;
    case ModeClass::PALETTISED: break;
    }
    win16::Kernel& k = d_.kernel();
    x86::FarPtr entry = k.GetProcAddress(k.GetModuleHandle("GDI"), win16::GdiModule::DEVICE_COLOR_MATCH);
    if (entry.is_null()) return false;
    set_.map = DibToDevice::COLOUR_MATCH;
    // The colour goes in DX:AX and the translate pointer in ES:DI; only AX is taken back, so the
    // result has 16 bits. The callable outlives this method inside set_, so translate is captured
    // by value, not through c.
    set_.colour_match = [&k, entry, translate = c.translate](uint32_t colour) {
        x86::Regs r;
        r.set_ax(uint16_t(colour));
        r.set_dx(uint16_t(colour >> 16));
        r.es = translate.seg;
        r.set_di(translate.off);
        k.machine().call(entry, r);
        return uint32_t(r.ax());
    };
    return true;
}

bool DibTransfer::setup_get(const DibCall& c, bool mono, const DibHeader& h) {
    get_ = GetRowConverter{};
    get_.dib_bits = uint8_t(h.bit_count);
    get_.device_bits = mono ? 1 : d_.format().bpp;
    get_.table = &table_;
    // The table comes first because it can refuse the call, and that must happen before the
    // caller's BITMAPINFO is written.
    if (!setup_get_table(c, mono, uint8_t(h.bit_count))) return false;
    write_get_colour_table(c, mono, uint8_t(h.bit_count));
    return true;
}

// The table from device pixels (8 bits or fewer) to DIB values.
bool DibTransfer::setup_get_table(const DibCall& c, bool mono, uint8_t dib_bits) {
    table_.fill(0);
    const ModeClass mc = d_.mode_class();
    const bool palettised = mc == ModeClass::PALETTISED;
    // Only a non-mono 8-bit get can do without the translate table, since it passes the indices
    // through unchanged; the other palettised gets read c.translate.
    if (palettised && c.translate.is_null() && (mono || dib_bits != 8)) return false;
    auto translate_byte = [&](unsigned i) { return m_.read8(c.translate + uint16_t(i)); };
    auto colorref_of = [](const PaletteEntry& e) { return colorref(e); };
    if (mono) {
        // A mono pixel is 0 or 1, so two entries are enough. In the palettised class a translate
        // byte of 0xFF for pixel 1 gives 1, 0xF or 0xFF at 1, 4 or 8 bits; at 24 bits the result
        // is black or white whatever the byte.
        for (unsigned i = 0; i < 2; ++i) {
            uint32_t index = palettised ? translate_byte(i) : i;
            switch (dib_bits) {
            case 1: table_[i] = index & 1; break;
            case 4: table_[i] = index & 0xF; break;
            case 8: table_[i] = index; break;
            default: table_[i] = i ? 0xFFFFFF : 0; break;
            }
        }
        return true;
    }
    switch (mc) {
    case ModeClass::BPP4:
        for (unsigned i = 0; i < 16; ++i) {
            const PaletteEntry& e = palette_16()[i];
            // At 4 and 8 bits the pixel value itself is the DIB index, which fits the 16-colour
            // table that write_get_colour_table stores for both depths.
            table_[i] = dib_bits == 1 ? ((e[3] & PALETTE_LIGHT) ? 1 : 0) : dib_bits == 24 ? colorref_of(e) : i;
        }
        return true;
    case ModeClass::BPP8:
        for (unsigned i = 0; i < 256; ++i) {
            const PaletteEntry& e = palette_fixed_256()[i];
            switch (dib_bits) {
            case 1: table_[i] = (e[3] & PALETTE_LIGHT) ? 1 : 0; break;
            // The reduction holds the pixel in both nibbles and the DIB value needs it once, so
            // 0xAA becomes 0x0A.
            case 4: table_[i] = fixed_palette_reduction()[i] & 0xF; break;
            case 8: table_[i] = i; break;
            default: table_[i] = colorref_of(e); break;
            }
        }
        return true;
    case ModeClass::PALETTISED: {
        if (dib_bits == 8) {
            for (unsigned i = 0; i < 256; ++i) table_[i] = i;
            return true;
        }
        // The translate table has one byte an entry for 1 and 4 bits but four for 24 bits, hence
        // 256 or 1024 bytes. Entry bytes 10 20 30 become 0x102030, the first byte ending up
        // highest.
        auto bytes = m_.read_bytes(c.translate, dib_bits == 24 ? 1024 : 256);
        for (unsigned i = 0; i < 256; ++i)
            table_[i] = dib_bits == 1   ? bytes[i] & 1u
                        : dib_bits == 4 ? bytes[i] & 0xFu
                                        : uint32_t(bytes[4 * i + 2]) | bytes[4 * i + 1] << 8 | bytes[4 * i] << 16;
        return true;
    }
    default: return true;  // 16 and 32 bpp convert each pixel directly
    }
}

// Outside the palettised class a get leaves biClrUsed and the colour table of the device's colours.
void DibTransfer::write_get_colour_table(const DibCall& c, bool mono, uint8_t dib_bits) {
    const ModeClass mc = d_.mode_class();
    if (mc == ModeClass::PALETTISED || (dib_bits == 24 && mono)) return;
    const DibHeader h = DibHeader::read(m_, c.info);
    const x86::FarPtr table = h.colour_table(c.info);
    // A clr_used of 0 stands for the full count of the depth. So an 8-bit DIB from a 4 bpp device
    // must say 16, as only 16 entries are written, while the fixed palette fills all 256 and can
    // leave 0.
    enum { NONE, MONO, SIXTEEN, FIXED } kind = NONE;
    uint32_t clr_used = 0;
    if (dib_bits == 1)
        kind = MONO;
    else if (dib_bits == 4) {
        kind = mono ? MONO : SIXTEEN;
        clr_used = mono ? 2 : mc == ModeClass::BPP4 ? 0 : 16;
    } else if (dib_bits == 8) {
        kind = mono ? MONO : mc == ModeClass::BPP4 ? SIXTEEN : FIXED;
        clr_used = mono ? 2 : mc == ModeClass::BPP4 ? 16 : 0;
    }
    m_.write32(c.info + DibHeader::CLR_USED, clr_used);
    switch (kind) {
    case MONO: dib_mono_colour_table(m_, table); break;
    case SIXTEEN: dib_colour_table_16(m_, table); break;
    case FIXED: dib_colour_table_256(m_, table); break;
    case NONE: break;
    }
}

// Rows from the DIB's start scan upwards; rows and pixels beyond the bitmap are left out.
void DibTransfer::memory_transfer(const DibCall& c, const DibHeader& h, DibScans s) {
    const BitmapInfo bm = bitmap_info(m_, c.destination);
    const uint8_t device_bits = c.get ? get_.device_bits : set_.device_bits;
    // The row is cut to the narrowest of the DIB, the bitmap and what the bitmap's row bytes can
    // hold: 2 bytes at 4 bpp hold 4 pixels.
    uint32_t n = std::min<uint32_t>({uint32_t(h.width), bm.width, uint32_t(bm.width_bytes) * 8 / device_bits});
    if (n == 0) return;
    const uint32_t dib_bytes = bytes_for_pixels(n, h.bit_count), device_bytes = bytes_for_pixels(n, device_bits);
    std::vector<uint8_t> scratch;
    x86::FarPtr dib = c.bits;
    // Scans count from the bottom and bitmap rows from the top: height 100 and start 10 begin at
    // row 89. c.bits points at the start scan, not at scan 0, and y can't fall below 0 because
    // dib_scans limits the count.
    int32_t y = int32_t(s.height) - 1 - c.start;
    for (uint16_t k = 0; k < s.scans; ++k, --y, dib = huge_add(dib, h.row_bytes())) {
        // Rows below the bitmap come first, so the loop must go on to reach those inside it; dib
        // still advances past each row left out.
        if (y >= bm.height) continue;
        uint8_t* row = m_.span(d_.raster().scan_address(bm, uint16_t(y)).pointer, device_bytes).data();
        if (c.get) {
            scratch.resize(dib_bytes);
            get_(row, scratch.data(), n);
            huge_write(m_, dib, scratch);
        } else {
            set_(huge_read(m_, dib, dib_bytes, scratch), row, n);
        }
    }
}

DibResult DibTransfer::screen_transfer(const DibCall& c, const DibHeader& h, DibScans s) {
    const PixelFormat& f = d_.format();
    // bottom is the exclusive edge under the first scan given. With y 0, height 100, start 10 and
    // 20 scans, the rectangle runs from row 70 to 90.
    const int32_t bottom = int32_t(c.y) + s.height - c.start;
    DibRect rect{c.x, bottom - s.scans, int32_t(c.x) + h.width, bottom};
    rect.intersect(dib_screen_clip(m_, d_.screen_width(), d_.screen_height(), c.clip));
    if (rect.empty()) return DibResult::REFUSED;
    const int32_t unit = dib_unit_pixels(h.bit_count);
    // Reading starts on a whole 32-bit unit of the DIB, at or left of the visible edge: with x 0,
    // left 13 and 4-bit pixels the unit is 8 and the start is 8. Clipping only raises left, so the
    // division never sees a negative number.
    const int32_t source_start = c.x + (rect.left - c.x) / unit * unit;
    const int32_t pixels = rect.right - source_start;
    const int32_t aligned_left = rect.left & ~int32_t(f.pixel_in_dword_mask());
    // A slot holds the pixels from the aligned left edge (or the source start, when that lies further left)
    // to the right edge.
    const int32_t slot_first = std::min(source_start, aligned_left);
    const uint16_t row_bytes = uint16_t((int64_t(rect.right - slot_first) * f.bpp + 31) / 32 * 4);
    const int32_t difference = aligned_left - source_start;
    // offset is the distance in bytes from the source start to the aligned left edge, negative
    // when the edge lies further left. At 4 bpp the shift rounds down, so a difference of -3 gives
    // -2 and odd_shift makes up the remaining nibble.
    const int32_t offset = f.bpp == 4 ? difference >> 1 : difference * f.bpp / 8;
    const bool odd_shift = f.bpp == 4 && (difference & 1);
    // Both limits are tested before anything is sent, so one row is known to fit the buffer and a
    // packet.
    if (DIB_STAGING_START + row_bytes > STAGING_BYTES || row_bytes - offset > MAX_PACKET_ROWS_BYTES)
        return DibResult::REFUSED;

    BltHeader header;
    header.opcode = OP_SOURCE_COPY;
    header.flags = BltHeader::DIB;
    header.dx = uint16_t(rect.left);
    header.dy = uint16_t(rect.top);
    // The rows of all packets that follow add up to this height.
    header.width = uint16_t(rect.right - rect.left);
    header.height = uint16_t(rect.bottom - rect.top);
    PacketLink& link = d_.link();
    header.encode(link.packet.header);
    link.packet.out_header = BltHeader::SIZE;
    link.host_call_no_reply(HOSTCMD_BLT_SOURCE);

    const uint32_t skipped = uint32_t(bottom - rect.bottom);
    // Passes over the scans clipped off at the bottom, then the pixels before the source start.
    // That distance is a multiple of the unit, so the division is exact: 8 pixels at 4 bits are 4
    // bytes.
    x86::FarPtr dib = huge_add(c.bits, skipped * h.row_bytes() + uint32_t(source_start - c.x) * h.bit_count / 8);
    const uint32_t dib_bytes = bytes_for_pixels(uint32_t(pixels), h.bit_count);
    uint8_t* staging = m_.span(d_.staging_buffer(), STAGING_BYTES).data();
    std::vector<uint8_t> scratch;
    uint16_t rows = 0;
    // The packet begins offset bytes into its first row, so those bytes are taken off once for
    // each packet: offset 4 and three rows of 12 bytes give 32.
    int32_t length = -offset;
    for (int32_t scan = 0; scan < rect.bottom - rect.top; ++scan, dib = huge_add(dib, h.row_bytes())) {
        // The packet closes before a row that would take it past its limit or past the staging buffer.
        if (rows > 0 && (length + row_bytes > MAX_PACKET_ROWS_BYTES ||
                         DIB_STAGING_START + uint32_t(rows + 1) * row_bytes > STAGING_BYTES)) {
            send_rows_packet(rows, row_bytes, offset, length, odd_shift);
            rows = 0;
            length = -offset;
        }
        // Each packet fills the same staging area from its start, so the previous packet's data
        // must have been taken by the time send_rows_packet returns.
        set_(huge_read(m_, dib, dib_bytes, scratch), staging + DIB_STAGING_START + rows * row_bytes, uint32_t(pixels));
        length += row_bytes;
        ++rows;
    }
    // The rectangle is not empty, so this last packet has at least one row.
    send_rows_packet(rows, row_bytes, offset, length, odd_shift);
    return DibResult::DONE;
}

void DibTransfer::send_rows_packet(uint16_t rows, uint16_t row_bytes, int32_t offset, int32_t length,
                                   bool odd_shift) {
    const uint16_t start = uint16_t(DIB_STAGING_START + offset);
    uint8_t* staging = m_.span(d_.staging_buffer(), STAGING_BYTES).data();
    // Moves the data along by one nibble in place: 0x21 followed by 0x43 becomes 0x32. Going
    // upwards reads each next byte before it is changed.
    if (odd_shift)
        for (int32_t i = start; i < start + length; ++i)
            staging[i] = uint8_t(staging[i] >> 4 | (i + 1 < STAGING_BYTES ? staging[i + 1] << 4 : 0));
    PacketLink& link = d_.link();
    RowPacketHeader{rows, row_bytes}.encode(link.packet.header);
    link.packet.out_header = RowPacketHeader::SIZE;
    link.packet.out_data = uint16_t(length);
    link.packet.data = d_.staging_buffer() + start;
    link.host_call_send_data(HOSTCMD_ROWS_COLOUR);
}

} // namespace card
