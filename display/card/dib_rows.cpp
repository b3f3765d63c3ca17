/*
 * Converts one row of pixels by joining three parts: a reader that fetches pixel i, a map that
 * changes its value, and a writer that stores the results in order. The converters choose the map,
 * then set_with or get_with turns the depths known at run time into reader and writer types, so
 * convert need not choose them again for each pixel. Colours pass between the parts as colour
 * references with red in the low byte. A conversion through a table needs the caller to have set
 * its pointer.
 */
#include "display/card/dib_rows.h"

#include "display/card/dwords.h"
#include "display/card/pixel_formats.h"

namespace card {

namespace {

// Readers return the value of pixel i; 24-bit DIB pixels as a colour reference (red in the low byte).
struct DibReader1 {
    const uint8_t* p;
    // Pixel 10 is in byte 1, shifted down by 5.
    uint32_t operator()(uint32_t i) const { return (p[i >> 3] >> (7 - (i & 7))) & 1; }
};
struct DibReader4 {
    const uint8_t* p;
    uint32_t operator()(uint32_t i) const { return (p[i >> 1] >> ((i & 1) ? 0 : 4)) & 0xF; }
};
struct DibReader8 {
    const uint8_t* p;
    uint32_t operator()(uint32_t i) const { return p[i]; }
};
struct DibReader24 {
    const uint8_t* p;
    uint32_t operator()(uint32_t i) const {
        // The bytes 10 20 30 (hex), stored blue first, come back as 102030, with red 30 in the low
        // byte.
        const uint8_t* q = p + 3 * i;
        return uint32_t(q[2]) | uint32_t(q[1]) << 8 | uint32_t(q[0]) << 16;
    }
};
// Mono and 8-bit rows have the same layout on both sides, so the DIB readers are reused.
struct DeviceReader1 : DibReader1 {};
struct DeviceReader4 {
    const uint8_t* p;
    // The nibble order is the reverse of DibReader4: an even pixel is in the low nibble.
    uint32_t operator()(uint32_t i) const { return (p[i >> 1] >> ((i & 1) ? 4 : 0)) & 0xF; }
};
struct DeviceReader8 : DibReader8 {};
struct DeviceReader16 {
    const uint8_t* p;
    uint32_t operator()(uint32_t i) const { return load16(p + 2 * i); }
};
struct DeviceReader32 {
    const uint8_t* p;
    uint32_t operator()(uint32_t i) const { return load32(p + 4 * i); }
};

// Writers take the pixels in order and store whole bytes; finish() stores a partial last byte.
template <unsigned BITS, bool LOW_FIRST> struct PackedWriter {
    uint8_t* p;
    // Holds the n pixels not yet stored; p moves on only when a byte is full.
    uint32_t acc = 0;
    unsigned n = 0;
    void put(uint32_t v) {
        // Stray high bits would otherwise spill into neighbouring pixels.
        v &= (1u << BITS) - 1;
        // The 4-bit pixels 1 and 2 make 21h with the low nibble first and 12h otherwise.
        if constexpr (LOW_FIRST)
            acc |= v << (n * BITS);
        else
            acc = acc << BITS | v;
        if (++n == 8 / BITS) {
            *p++ = uint8_t(acc);
            acc = 0;
            n = 0;
        }
    }
    void finish() {
        // A row that ends on a byte boundary has nothing left, and a store here would touch the
        // byte after it. Otherwise the pixels are moved up to the left end: mono 1, 0, 1 gives 5,
        // shifted by 5 to A0h.
        if (n == 0) return;
        *p = uint8_t(LOW_FIRST ? acc : acc << (8 - n * BITS));
    }
};
using MonoWriter = PackedWriter<1, false>;
using DibWriter4 = PackedWriter<4, false>;
using DeviceWriter4 = PackedWriter<4, true>;
struct ByteWriter {
    uint8_t* p;
    void put(uint32_t v) { *p++ = uint8_t(v); }
    void finish() {}
};
struct WordWriter {
    uint8_t* p;
    void put(uint32_t v) {
        store16(p, uint16_t(v));
        p += 2;
    }
    void finish() {}
};
struct DwordWriter {
    uint8_t* p;
    void put(uint32_t v) {
        store32(p, v);
        p += 4;
    }
    void finish() {}
};
struct DibWriter24 {
    uint8_t* p;
    void put(uint32_t colorref) {
        p[0] = uint8_t(colorref >> 16);
        p[1] = uint8_t(colorref >> 8);
        p[2] = uint8_t(colorref);
        p += 3;
    }
    void finish() {}
};

template <class Read, class Map, class Write> void convert(Read read, Map map, Write write, uint32_t pixels) {
    // The writer keeps its own position, so pixels must come in ascending order. With 0 pixels
    // nothing is stored, by finish() either.
    for (uint32_t i = 0; i < pixels; ++i) write.put(map(read(i)));
    write.finish();
}

template <class F> void with_dib_reader(uint8_t bits, const uint8_t* p, F f) {
    switch (bits) {
    case 1: return f(DibReader1{p});
    case 4: return f(DibReader4{p});
    case 8: return f(DibReader8{p});
    // Any depth other than 1, 4 and 8 is read as 24 bits, so the depth must be checked before this
    // point.
    default: return f(DibReader24{p});
    }
}
template <class F> void with_dib_writer(uint8_t bits, uint8_t* p, F f) {
    switch (bits) {
    case 1: return f(MonoWriter{p});
    case 4: return f(DibWriter4{p});
    case 8: return f(ByteWriter{p});
    default: return f(DibWriter24{p});
    }
}
template <class F> void with_device_reader(uint8_t bits, const uint8_t* p, F f) {
    switch (bits) {
    case 1: return f(DeviceReader1{{p}});
    case 4: return f(DeviceReader4{p});
    case 8: return f(DeviceReader8{{p}});
    case 16: return f(DeviceReader16{p});
    default: return f(DeviceReader32{p});
    }
}
template <class F> void with_device_writer(uint8_t bits, uint8_t* p, F f) {
    switch (bits) {
    case 1: return f(MonoWriter{p});
    case 4: return f(DeviceWriter4{p});
    case 8: return f(ByteWriter{p});
    case 16: return f(WordWriter{p});
    default: return f(DwordWriter{p});
    }
}

uint8_t red(uint32_t c) { return uint8_t(c); }
uint8_t green(uint32_t c) { return uint8_t(c >> 8); }
uint8_t blue(uint32_t c) { return uint8_t(c >> 16); }

template <class Map> void set_with(const SetRowConverter& c, Map map, const uint8_t* dib, uint8_t* device, uint32_t n) {
    // The nested generic lambdas build one loop for each pair of reader and writer, with the map
    // compiled into it.
    with_dib_reader(c.dib_bits, dib, [&](auto read) {
        with_device_writer(c.device_bits, device, [&](auto write) { convert(read, map, write, n); });
    });
}

template <class Map> void get_with(const GetRowConverter& c, Map map, const uint8_t* device, uint8_t* dib, uint32_t n) {
    with_device_reader(c.device_bits, device, [&](auto read) {
        with_dib_writer(c.dib_bits, dib, [&](auto write) { convert(read, map, write, n); });
    });
}

// What a 16- or 32-bit pixel gives in a DIB of `bits` bits.
template <bool RGB15> uint32_t direct_to_dib(uint8_t bits, uint32_t pixel) {
    // The switch is on the DIB's depth; the template argument tells how the device pixel is laid
    // out.
    switch (bits) {
    case 1: return (RGB15 ? rgb15_to_mono_bit(pixel) : colorref_to_mono_bit(pixel)) ? 1 : 0;
    case 4: return RGB15 ? rgb15_to_4bpp(uint16_t(pixel)) : colorref_to_4bpp(pixel);
    case 8: return RGB15 ? rgb15_to_8bpp(uint16_t(pixel)) : colorref_to_8bpp(pixel);
    default: return RGB15 ? rgb15_to_colorref(pixel) : colorref_mask_rgb(pixel);
    }
}

} // namespace

// All maps except TABLE take the value apart as a colour, so they make sense only with a 24-bit
// DIB.
void SetRowConverter::operator()(const uint8_t* dib, uint8_t* device, uint32_t n) const {
    switch (map) {
    case DibToDevice::TABLE: {
        const DibTranslation& t = *table;
        return set_with(*this, [&t](uint32_t v) { return t[v & 0xFF]; }, dib, device, n);
    }
    case DibToDevice::MONO_382:
        // The sum is formed in a wider type and can reach 765. Components 127, 127 and 128 give
        // 382 and so white, while three times 127 gives 381 and black.
        return set_with(*this, [](uint32_t c) { return unsigned(red(c)) + green(c) + blue(c) >= 382 ? 1u : 0u; },
                        dib, device, n);
    case DibToDevice::TO_4BPP:
        return set_with(*this, [](uint32_t c) { return rgb_to_4bpp(red(c), green(c), blue(c)); }, dib, device, n);
    case DibToDevice::TO_8BPP:
        return set_with(*this, [](uint32_t c) { return rgb_to_8bpp(red(c), green(c), blue(c)); }, dib, device, n);
    case DibToDevice::TO_15BPP:
        return set_with(*this, [](uint32_t c) { return rgb_to_15bpp(red(c), green(c), blue(c)); }, dib, device, n);
    case DibToDevice::TO_32BPP:
        return set_with(*this, [](uint32_t c) { return rgb_to_32bpp(red(c), green(c), blue(c)); }, dib, device, n);
    case DibToDevice::COLOUR_MATCH:
        return set_with(
            *this,
            [this](uint32_t c) {
                // Red 11h, green 22h and blue 33h become 22112233h.
                uint32_t dword = uint32_t(blue(c)) | uint32_t(green(c)) << 8 | uint32_t(red(c)) << 16 |
                                 uint32_t(green(c)) << 24;
                // colour_match must be set for this map, as calling an empty std::function throws.
                return colour_match(dword) & 0xFF;
            },
            dib, device, n);
    }
}

void GetRowConverter::operator()(const uint8_t* device, uint8_t* dib, uint32_t n) const {
    const uint8_t bits = dib_bits;
    // Here the device depth alone decides the path, as there is no map field. Depths other than 16
    // and 32 read the table, which must not be null.
    switch (device_bits) {
    case 16: return get_with(*this, [bits](uint32_t p) { return direct_to_dib<true>(bits, p); }, device, dib, n);
    case 32: return get_with(*this, [bits](uint32_t p) { return direct_to_dib<false>(bits, p); }, device, dib, n);
    default: {
        const DibTranslation& t = *table;
        // The table entry is already in the DIB's form, be it an index or a 24-bit colour, so the
        // writer only has to store it.
        return get_with(*this, [&t](uint32_t p) { return t[p & 0xFF]; }, device, dib, n);
    }
    }
}

} // namespace card
