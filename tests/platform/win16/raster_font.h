#pragma once
// Builds a small raster font file (2.0 or 3.0 layout) in GDI's memory, from offset 0 of a selector of its own, and keeps the
// glyphs as plain pixel arrays so that a test can say where each glyph pixel should land.
#include "platform/win16/font_records.h"
#include "platform/win16/kernel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace win16test {

struct FontDesign {
    uint16_t version = win16::FONT_VERSION_30;  // 0200h lays the font out in the 2.0 form
    uint8_t first = 0x20, last = 0x7E;
    uint8_t default_index = 0x3F - 0x20;  // '?'
    uint8_t break_index = 0;              // ' '
    int16_t height = 12;
    int16_t pix_width = 0;  // 0: proportional
    int16_t weight = win16::FW_NORMAL;
    // Width of the glyph of a code in a proportional font (1-20 pixels by default).
    std::function<uint16_t(uint8_t)> width = [](uint8_t c) { return uint16_t(1 + (c * 7) % 20); };
    // Whether a glyph pixel is set (zero padding right of the width is added by the builder).
    std::function<bool(uint8_t code, int x, int row)> pixel = [](uint8_t c, int x, int row) {
        return c != ' ' && ((c * 5 + x * 3 + row * 7 + x * row) % 5 < 2);
    };
};

class RasterFontImage {
public:
    RasterFontImage(win16::Kernel& k, FontDesign d, uint32_t extra_bytes = 0) : design_(std::move(d)) {
        const bool v3 = design_.version == win16::FONT_VERSION_30;
        const uint32_t count = uint32_t(design_.last - design_.first) + 1;
        const uint32_t table = v3 ? 0x94 : 0x76, entry = v3 ? 6 : 4;
        uint32_t bits = table + entry * (count + 1) + extra_bytes;
        std::vector<uint8_t> file(bits);
        int16_t max_width = 0;
        for (uint32_t k = 0; k < count; ++k) {
            uint8_t code = uint8_t(design_.first + k);
            uint16_t w = width_of(code);
            max_width = std::max<int16_t>(max_width, int16_t(w));
            uint32_t at = uint32_t(file.size());
            uint32_t columns = (w + 7u) / 8;
            file.resize(at + columns * uint32_t(design_.height), 0);
            for (uint32_t c = 0; c < columns; ++c)
                for (int row = 0; row < design_.height; ++row)
                    for (int b = 0; b < 8; ++b) {
                        int x = int(c * 8) + b;
                        if (x < w && design_.pixel(code, x, row)) file[at + c * uint32_t(design_.height) + uint32_t(row)] |= uint8_t(0x80 >> b);
                    }
            put16(file, table + entry * k, w);
            if (v3)
                put32(file, table + entry * k + 2, at);
            else
                put16(file, table + entry * k + 2, uint16_t(at));
            offsets_.push_back(at);
        }
        // The entry after the last character points at one blank column.
        const uint32_t sentinel = table + entry * count;
        put16(file, sentinel, 8);
        if (v3)
            put32(file, sentinel + 2, uint32_t(file.size()));
        else
            put16(file, sentinel + 2, uint16_t(file.size()));
        file.resize(file.size() + uint32_t(design_.height), 0);
        put16(file, 0, design_.version);
        put32(file, 2, uint32_t(file.size()));
        win16::FONTINFO20 fi{};
        fi.dfWeight = design_.weight;
        fi.dfPixWidth = design_.pix_width;
        fi.dfPixHeight = design_.height;
        fi.dfMaxWidth = max_width;
        fi.dfAvgWidth = max_width;
        fi.dfFirstChar = design_.first;
        fi.dfLastChar = design_.last;
        fi.dfDefaultChar = design_.default_index;
        fi.dfBreakChar = design_.break_index;
        std::memcpy(&file[0x42], &fi, sizeof fi);
        max_width_ = max_width;
        selector_ = k.GlobalAlloc(0, uint32_t(file.size()));
        put32(file, 0x6D, x86::FarPtr{selector_, 0}.to_dword());  // dfBitsPointer: the glyph bits' selector
        std::copy(file.begin(), file.end(), k.memory().phys(k.physical_address(selector_), uint32_t(file.size())).begin());
        bytes_ = uint32_t(file.size());
    }

    // The FONTINFO pointer GDI passes.
    x86::FarPtr fontinfo() const { return {selector_, 0x42}; }
    uint16_t selector() const { return selector_; }
    uint32_t size() const { return bytes_; }
    const FontDesign& design() const { return design_; }
    int16_t max_width() const { return max_width_; }
    // Where the glyph of character-table entry k starts in the file.
    uint32_t glyph_offset(uint32_t k) const { return offsets_[k]; }

    // The glyph a code is drawn with: its own inside the font, else the default glyph.
    uint8_t glyph_code(uint8_t code) const {
        uint8_t k = uint8_t(code - design_.first);
        if (k > uint8_t(design_.last - design_.first)) k = design_.default_index;
        return uint8_t(design_.first + k);
    }
    uint16_t width_of(uint8_t code) const { return design_.pix_width ? uint16_t(design_.pix_width) : design_.width(code); }
    bool glyph_pixel(uint8_t code, int x, int row) const {
        uint8_t g = glyph_code(code);
        return x >= 0 && x < width_of(g) && row >= 0 && row < design_.height && design_.pixel(g, x, row);
    }

private:
    static void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
    }
    static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        put16(b, at, uint16_t(v));
        put16(b, at + 2, uint16_t(v >> 16));
    }

    FontDesign design_;
    uint16_t selector_ = 0;
    uint32_t bytes_ = 0;
    int16_t max_width_ = 0;
    std::vector<uint32_t> offsets_;
};

} // namespace win16test
