/*
 * Builds three binary resources in memory, byte by byte, and hands them out by number. Each
 * builder appends its fields in order through little-endian helpers and then fills up to a fixed
 * size with zeros, so the order of the values in the lists is the layout of the resource. The
 * lookups return nothing for a number they don't know.
 */
#include "display/planar/resources.h"

#include <cstring>
#include <initializer_list>

namespace planar {

namespace {

// Low byte first, whatever the byte order of the host.
void put_word(std::vector<uint8_t>& out, uint16_t w) {
    out.push_back(uint8_t(w));
    out.push_back(uint8_t(w >> 8));
}

// Colours as 0xRRGGBB, stored (R, G, B, 0).
void put_colours(std::vector<uint8_t>& out, std::initializer_list<uint32_t> colours) {
    for (uint32_t c : colours) {
        out.push_back(uint8_t(c >> 16));
        out.push_back(uint8_t(c >> 8));
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
}

std::vector<uint8_t> display_configuration() {
    std::vector<uint8_t> out;
    for (uint16_t w : {17, 17, 2, 2, 1, 1, 0, 1, 1}) put_word(out, w);
    put_colours(out, {0xE0E0E0, 0xC0C0C0, 0x004080, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0x000000, 0x000000, 0x000000,
                      0xFFFFFF, 0x808080, 0xFFFFFF, 0xFFFFE8, 0x000000, 0xFFFFFF, 0xC0C0C0, 0x808080, 0xC0C0C0,
                      0x000000});
    // Nine words and 19 colours take 18 + 76 = 94 bytes; the rest is zero. An added field must
    // still fit, since resize would cut off anything beyond 112.
    out.resize(112, 0);
    return out;
}

std::vector<uint8_t> custom_colours() {
    std::vector<uint8_t> out;
    // The leading word is the number of colours that follow and must agree with the list: 2 + 48 *
    // 4 = 194 bytes before the fill.
    put_word(out, 48);
    put_colours(out, {0xFF8080, 0xFFFFE8, 0x80FF80, 0x00FF80, 0x80FFFF, 0x0080FF, 0xFF80C0, 0xFF80FF,
                      0xFF0000, 0xFFFF80, 0x80FF00, 0x00FF40, 0x00FFFF, 0x0080C0, 0x8080C0, 0xFF00FF,
                      0x804040, 0xFFFF00, 0x00FF00, 0x008080, 0x004080, 0x8080FF, 0x800040, 0xFF0080,
                      0x800000, 0xFF8000, 0x008000, 0x008040, 0x0000FF, 0x0000A0, 0x800080, 0x8000FF,
                      0x400000, 0x804000, 0x004000, 0x004040, 0x000080, 0x000040, 0x400040, 0x400080,
                      0x000000, 0x808000, 0x808040, 0x808080, 0x408080, 0xC0C0C0, 0x828282, 0xFFFFFF});
    out.resize(208, 0);
    return out;
}

// Each LOGFONT: height, width, escapement, orientation, weight (words), italic, underline, strike-out,
// character set, output precision, clip precision, quality, pitch and family (bytes), then the face name
// with its terminator; the records follow one another and zero bytes fill the resource.
std::vector<uint8_t> stock_fonts() {
    struct Font {
        int16_t height, width;
        uint8_t charset, clip, quality, pitch;
        const char* face;
    };
    std::vector<uint8_t> out;
    for (const Font& f : {Font{12, 8, 0xFF, 2, 2, 1, "Terminal"}, Font{12, 9, 0, 2, 2, 1, "Courier"},
                          Font{12, 9, 0, 2, 2, 2, "Helv"}}) {
        for (int16_t w : {f.height, f.width, int16_t(0), int16_t(0), int16_t(0)}) put_word(out, uint16_t(w));
        for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(0), f.charset, uint8_t(0), f.clip, f.quality, f.pitch})
            out.push_back(b);
        // The extra byte copies the terminator. The records vary in length with the name, so it is
        // what marks where the next one starts.
        out.insert(out.end(), f.face, f.face + std::strlen(f.face) + 1);
    }
    // The records take 27, 26 and 23 bytes, 76 in all, so a longer face name has only four bytes
    // to grow into before the end is cut.
    out.resize(80, 0);
    return out;
}

} // namespace

std::optional<std::vector<uint8_t>> oembin_resource(unsigned number) {
    switch (number) {
    case 1:
        return display_configuration();
    case 2:
        return custom_colours();
    case 3:
        return stock_fonts();
    default:
        return std::nullopt;
    }
}

std::optional<std::string> oembin_name(unsigned number) {
    if (number == 3) return "FONTS";
    return std::nullopt;
}

} // namespace planar
