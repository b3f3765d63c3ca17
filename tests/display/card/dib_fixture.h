#pragma once
// DIBs built byte by byte in GDI's memory, and what each of their pixels must become in each device format,
// worked out pixel by pixel from the colour rules rather than from the driver's tables.
#include "display/card/dib_transfer.h"
#include "display/card/pixel_formats.h"
#include "drawing_fixture.h"
#include "platform/win16/gdi_module.h"

#include <array>
#include <vector>

namespace cardtest {

// A DIB: rows bottom-up, a colour table of RGB entries (or of 16-bit palette indices), and its header fields.
struct Dib {
    uint16_t bits = 8;
    int32_t width = 0, height = 0;
    uint32_t compression = 0, clr_used = 0;
    std::vector<std::array<uint8_t, 3>> colours;  // red, green, blue
    std::vector<uint16_t> indices;                // the palettised class's table, when not empty
    std::vector<uint8_t> data;

    uint32_t row_bytes() const { return (uint32_t(width) * bits + 31) / 32 * 4; }
    uint32_t table_entries() const { return indices.empty() ? uint32_t(colours.size()) : uint32_t(indices.size()); }
    // Index, or for 24 bits the colour reference (red in the low byte), of pixel x of scan s (0 = bottom).
    uint32_t pixel(uint32_t x, uint32_t s) const {
        const uint8_t* row = data.data() + size_t(s) * row_bytes();
        switch (bits) {
        case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
        case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
        case 8: return row[x];
        default: return uint32_t(row[3 * x + 2]) | row[3 * x + 1] << 8 | uint32_t(row[3 * x]) << 16;
        }
    }
    void set(uint32_t x, uint32_t s, uint32_t v) {
        uint8_t* row = data.data() + size_t(s) * row_bytes();
        switch (bits) {
        case 1: row[x / 8] = uint8_t((row[x / 8] & ~(0x80 >> x % 8)) | ((v & 1) << (7 - x % 8))); break;
        case 4: {
            unsigned shift = x % 2 ? 0 : 4;
            row[x / 2] = uint8_t((row[x / 2] & ~(0xF << shift)) | (v & 0xF) << shift);
            break;
        }
        case 8: row[x] = uint8_t(v); break;
        default:
            row[3 * x] = uint8_t(v >> 16);
            row[3 * x + 1] = uint8_t(v >> 8);
            row[3 * x + 2] = uint8_t(v);
        }
    }
};

class DibTest : public DrawingTest {
protected:
    x86::CodeSegment gdi_code{machine, 0x0310};
    win16::GdiModule gdi_module{kernel, gdi_code.segment()};

    // A random DIB of the given format; the colour table random too (palette indices in the palettised class).
    Dib random_dib(uint16_t bits, int32_t width, int32_t height, uint32_t clr_used = 0) {
        Dib d;
        d.bits = bits;
        d.width = width;
        d.height = height;
        d.clr_used = clr_used;
        d.data.resize(size_t(d.row_bytes()) * uint32_t(height));
        for (uint8_t& b : d.data) b = uint8_t(rng());
        if (bits <= 8) {
            uint32_t n = clr_used ? clr_used : 1u << bits;
            for (uint32_t i = 0; i < n; ++i) d.colours.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
        }
        return d;
    }
    void use_palette_indices(Dib& d) {
        d.indices.clear();
        for (size_t i = 0; i < d.colours.size(); ++i) d.indices.push_back(uint16_t(rng()));
    }

    // BITMAPINFO in GDI's memory: a 40-byte header and room for 256 four-byte entries.
    x86::FarPtr info_of(const Dib& d) {
        x86::FarPtr info = block(40 + 1024);
        std::vector<uint8_t> b(40 + 1024, 0);
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        put32(0, 40);
        put32(4, uint32_t(d.width));
        put32(8, uint32_t(d.height));
        b[12] = 1;
        b[14] = uint8_t(d.bits);
        put32(16, d.compression);
        put32(20, d.compression ? uint32_t(d.data.size()) : 0);
        put32(32, d.clr_used);
        for (size_t i = 0; i < d.colours.size() && d.indices.empty(); ++i) {
            b[40 + 4 * i] = d.colours[i][2];
            b[41 + 4 * i] = d.colours[i][1];
            b[42 + 4 * i] = d.colours[i][0];
        }
        for (size_t i = 0; i < d.indices.size(); ++i) {
            b[40 + 2 * i] = uint8_t(d.indices[i]);
            b[41 + 2 * i] = uint8_t(d.indices[i] >> 8);
        }
        mem().write_bytes(info, b);
        return info;
    }
    // The bits in a block of their own (huge beyond 64 KB), starting `offset` bytes into it.
    x86::FarPtr bits_of(const std::vector<uint8_t>& data, uint32_t offset = 0) {
        uint16_t handle = kernel.GlobalAlloc(0, uint32_t(data.size()) + offset + 4);
        x86::FarPtr at{handle, uint16_t(offset)};
        at.seg = uint16_t(handle + (offset >> 16) * 8);
        write_huge(at, data);
        return at;
    }
    void write_huge(x86::FarPtr at, const std::vector<uint8_t>& data) {
        for (size_t i = 0; i < data.size(); ++i) {
            uint32_t off = at.off + uint32_t(i);
            mem().write8({uint16_t(at.seg + (off >> 16) * 8), uint16_t(off)}, data[i]);
        }
    }
    std::vector<uint8_t> read_huge(x86::FarPtr at, uint32_t n) {
        std::vector<uint8_t> out(n);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t off = at.off + i;
            out[i] = mem().read8({uint16_t(at.seg + (off >> 16) * 8), uint16_t(off)});
        }
        return out;
    }
    uint32_t dword_at(x86::FarPtr p) { return mem().read32(p); }

    // Red, green, blue of a DIB value: a table entry, or the 24-bit colour itself.
    static uint32_t dib_colorref(const Dib& d, uint32_t v) {
        if (d.bits == 24) return v;
        if (v >= d.colours.size()) return 0xFFFFFFFFu;  // beyond the table
        const auto& c = d.colours[v];
        return uint32_t(c[0]) | c[1] << 8 | uint32_t(c[2]) << 16;
    }
    // The device pixel a DIB value must give in a memory bitmap (mono: 0 or 1) or on the screen.
    uint32_t expected_set(const Dib& d, uint32_t v, bool mono, card::ModeClass mc) {
        const bool palettised = mc == card::ModeClass::PALETTISED;
        if (d.bits <= 8 && v >= d.table_entries()) return 0;  // entries beyond biClrUsed are 0
        if (d.bits <= 8 && palettised) return mono ? d.indices[v] & 1 : d.indices[v] & 0xFF;
        uint32_t c = dib_colorref(d, v);
        uint8_t r = uint8_t(c), g = uint8_t(c >> 8), b = uint8_t(c >> 16);
        if (mono) return d.bits == 24 ? (r + g + b >= 382) : (r >= 0xC0 || g >= 0xC0 || b >= 0xC0);
        switch (mc) {
        case card::ModeClass::BPP4: return card::rgb_to_4bpp(r, g, b);
        case card::ModeClass::BPP8: return card::rgb_to_8bpp(r, g, b);
        case card::ModeClass::BPP16: return uint32_t(r >> 3) | (g >> 3) << 5 | uint32_t(b >> 3) << 10;
        case card::ModeClass::BPP32: return c;
        case card::ModeClass::PALETTISED: return gdi_module.device_color_match(uint32_t(b) | g << 8 | uint32_t(r) << 16);
        }
        return 0;
    }
    // The DIB value a device pixel must give in a get; `translate` is the palettised class's table.
    static uint32_t expected_get(uint32_t p, bool mono, card::ModeClass mc, uint16_t bits,
                                 const std::vector<uint8_t>& translate) {
        using card::ModeClass;
        auto rgb = [](uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) | g << 8 | uint32_t(b) << 16; };
        auto from_rgb = [&](uint32_t c, bool light) -> uint32_t {
            uint8_t r = uint8_t(c), g = uint8_t(c >> 8), b = uint8_t(c >> 16);
            switch (bits) {
            case 1: return light;
            case 4: return card::rgb_to_4bpp(r, g, b);
            case 8: return card::rgb_to_8bpp(r, g, b);
            default: return c & 0xFFFFFF;
            }
        };
        const bool palettised = mc == ModeClass::PALETTISED;
        if (mono) {
            uint32_t index = palettised ? translate[p] : p;
            switch (bits) {
            case 1: return index & 1;
            case 4: return index & 0xF;
            case 8: return index & 0xFF;
            default: return p ? 0xFFFFFF : 0;
            }
        }
        switch (mc) {
        case ModeClass::BPP4: {
            const auto& e = card::palette_16()[p];
            return bits == 1 ? p >= 8 : bits == 24 ? rgb(e[0], e[1], e[2]) : p;
        }
        case ModeClass::BPP8: {
            const auto& e = card::palette_fixed_256()[p];
            if (bits == 8) return p;
            return from_rgb(rgb(e[0], e[1], e[2]), e[0] + e[1] + e[2] >= 384);
        }
        case ModeClass::PALETTISED:
            switch (bits) {
            case 1: return translate[p] & 1;
            case 4: return translate[p] & 0xF;
            case 8: return p;
            default: return rgb(translate[4 * p + 2], translate[4 * p + 1], translate[4 * p]);
            }
        case ModeClass::BPP16: {
            uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
            if (bits == 8) return card::rgb_to_8bpp(uint8_t(r * 8), uint8_t(g * 8), uint8_t(b * 8));
            return from_rgb(rgb(uint8_t(r * 8), uint8_t(g * 8), uint8_t(b * 8)), r + g + b >= 48);
        }
        case ModeClass::BPP32: {
            uint32_t r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
            return from_rgb(p & 0xFFFFFF, r + g + b >= 384);
        }
        }
        return 0;
    }
};

} // namespace cardtest
