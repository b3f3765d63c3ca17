/*
 * Draws cursors, icons and system bitmaps on demand and packs them into resource bytes. A request
 * enters through image_resource, which picks a drawing by type and id. The drawing is made as a
 * Picture of colour indices, then packed as a DIB, with an AND mask behind it for cursors and
 * icons. Group resources are directories whose entries give the byte size and number of each
 * image, so the order of the two image tables must agree with the numbers handed out. Nothing is
 * cached: each call draws afresh, and an id that is turned down gives nullopt.
 */
#include "display/planar/image_resources.h"

#include "display/planar/colours.h"

#include <array>
#include <cstdlib>
#include <functional>

namespace planar {

namespace {

// Low byte first, whatever the host's byte order: 0x1234 is stored as 34h, 12h. put32 builds on
// this, low word first.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, uint16_t(v));
    put16(out, uint16_t(v >> 16));
}

// A drawing of colour indices, -1 where a cursor or icon is transparent.
struct Picture {
    int width, height;
    std::vector<int> px;
    Picture(int w, int h, int fill) : width(w), height(h), px(size_t(w * h), fill) {}
    // Points outside the picture are dropped, so the shapes below may run over the edge. at() has
    // no such check and needs coordinates inside the picture.
    void set(int x, int y, int v) {
        if (x >= 0 && y >= 0 && x < width && y < height) px[size_t(y * width + x)] = v;
    }
    int at(int x, int y) const { return px[size_t(y * width + x)]; }
    // Steps along the longer axis and includes both ends. The other axis is interpolated with
    // division that truncates toward zero. When both ends coincide, n is 0 and the conditionals
    // avoid a division by zero, leaving a single point.
    void line(int x0, int y0, int x1, int y1, int v) {
        const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0), n = std::max(dx, dy);
        for (int i = 0; i <= n; ++i) set(x0 + (n ? (x1 - x0) * i / n : 0), y0 + (n ? (y1 - y0) * i / n : 0), v);
    }
    // A line of `inner` outlined with one pixel of `outline` all round.
    void stroke(int x0, int y0, int x1, int y1, int inner, int outline) {
        // Nine shifted copies of the line make the outline. The inner line has to come last, since
        // the copies cover its pixels too.
        for (int oy = -1; oy <= 1; ++oy)
            for (int ox = -1; ox <= 1; ++ox) line(x0 + ox, y0 + oy, x1 + ox, y1 + oy, outline);
        line(x0, y0, x1, y1, inner);
    }
    void box(int l, int t, int r, int b, int v) {
        for (int y = t; y <= b; ++y)
            for (int x = l; x <= r; ++x) set(x, y, v);
    }
    void disc(int cx, int cy, int radius, int v) {
        for (int y = cy - radius; y <= cy + radius; ++y)
            for (int x = cx - radius; x <= cx + radius; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) set(x, y, v);
    }
    // The apex is at the top and each row widens in proportion: half_base 8 and height 8 give rows
    // 1, 3, 5, ... 17 pixels wide. `height` is a divisor and must not be 0.
    void triangle(int top_x, int top_y, int half_base, int height, int v) {
        for (int r = 0; r <= height; ++r) line(top_x - half_base * r / height, top_y + r, top_x + half_base * r / height, top_y + r, v);
    }
};

constexpr int T = -1, BLACK = 0, WHITE = 15;

// Cursors, by identifier: arrow, I-beam, hourglass, cross, up arrow, size, icon, and the four sizing arrows.
Picture cursor_picture(uint16_t id, int& hot_x, int& hot_y) {
    Picture p(32, 32, T);
    hot_x = hot_y = 15;
    switch (id) {
    case 32512:  // arrow
        hot_x = hot_y = 0;
        // White fill under the slanted edge: row 15 reaches x = 10, where the black diagonal drawn
        // next also ends. That last row is black and closes the head. The edges are drawn after
        // the fill so that they stay visible.
        for (int y = 0; y < 16; ++y) p.line(0, y, y * 2 / 3, y, y == 15 ? BLACK : WHITE);
        p.line(0, 0, 0, 15, BLACK);
        p.line(0, 0, 10, 15, BLACK);
        p.stroke(4, 14, 8, 21, WHITE, BLACK);
        break;
    case 32513:  // I-beam
        p.line(12, 4, 19, 4, BLACK);
        p.line(12, 27, 19, 27, BLACK);
        p.line(15, 4, 15, 27, BLACK);
        break;
    case 32514:  // hourglass
        p.box(8, 2, 23, 4, BLACK);
        p.box(8, 27, 23, 29, BLACK);
        for (int y = 5; y < 27; ++y) {
            // Half the width of the glass, smallest at row 16: row 5 gives 11 * 7 / 11 + 1 = 8, so
            // white runs from 8 to 23, and row 16 gives 1, so white is just 15 and 16. The two
            // black pixels sit directly outside the white run.
            int half = std::abs(y - 16) * 7 / 11 + 1;
            p.line(16 - half, y, 15 + half, y, WHITE);
            p.set(16 - half - 1, y, BLACK);
            p.set(16 + half, y, BLACK);
        }
        break;
    case 32515:  // cross
        p.line(15, 2, 15, 29, BLACK);
        p.line(2, 15, 29, 15, BLACK);
        break;
    case 32516:  // up arrow
        hot_y = 2;
        p.triangle(15, 2, 8, 8, WHITE);
        p.stroke(15, 10, 15, 28, WHITE, BLACK);
        break;
    case 32641:  // icon: an empty square
        p.box(6, 6, 25, 25, WHITE);
        p.line(6, 6, 25, 6, BLACK);
        p.line(6, 25, 25, 25, BLACK);
        p.line(6, 6, 6, 25, BLACK);
        p.line(25, 6, 25, 25, BLACK);
        break;
    case 32640:  // size: four ways
        p.stroke(15, 3, 15, 28, WHITE, BLACK);
        p.stroke(3, 15, 28, 15, WHITE, BLACK);
        break;
    case 32642:
        p.stroke(5, 5, 26, 26, WHITE, BLACK);
        break;
    case 32643:
        p.stroke(26, 5, 5, 26, WHITE, BLACK);
        break;
    case 32644:
        p.stroke(3, 15, 28, 15, WHITE, BLACK);
        break;
    default:  // 32645
        p.stroke(15, 3, 15, 28, WHITE, BLACK);
        break;
    }
    return p;
}

// Icons: application window, stop, question, exclamation, information.
Picture icon_picture(uint16_t id, int size) {
    Picture p(size, size, T);
    // The icons are laid out on a 32x32 grid and scaled by a whole factor, so `size` should be a
    // multiple of 32: 64 gives s = 2. Corner coordinates are scaled, not pixel blocks, so a box
    // from 2 to 29 becomes 4 to 58.
    const int s = size / 32;
    switch (id) {
    case 32512:
        p.box(2 * s, 4 * s, 29 * s, 27 * s, WHITE);
        p.box(2 * s, 4 * s, 29 * s, 8 * s, 4);
        p.line(2 * s, 4 * s, 2 * s, 27 * s, BLACK);
        p.line(29 * s, 4 * s, 29 * s, 27 * s, BLACK);
        p.line(2 * s, 27 * s, 29 * s, 27 * s, BLACK);
        break;
    case 32513:
        p.disc(16 * s, 16 * s, 14 * s, 9);
        p.box(8 * s, 14 * s, 23 * s, 17 * s, WHITE);
        break;
    case 32514:
        p.disc(16 * s, 16 * s, 14 * s, 10);
        p.box(14 * s, 22 * s, 17 * s, 25 * s, BLACK);
        p.box(14 * s, 13 * s, 17 * s, 19 * s, BLACK);
        p.box(10 * s, 7 * s, 21 * s, 10 * s, BLACK);
        p.box(18 * s, 10 * s, 21 * s, 13 * s, BLACK);
        break;
    case 32515:
        p.triangle(16 * s, 2 * s, 14 * s, 27 * s, 11);
        p.box(14 * s, 10 * s, 17 * s, 21 * s, BLACK);
        p.box(14 * s, 24 * s, 17 * s, 27 * s, BLACK);
        break;
    default:  // 32516
        p.disc(16 * s, 16 * s, 14 * s, 12);
        p.box(14 * s, 13 * s, 17 * s, 25 * s, WHITE);
        p.box(14 * s, 7 * s, 17 * s, 10 * s, WHITE);
        break;
    }
    return p;
}

// System bitmaps: scroll arrows in four directions, plain, pressed and greyed, the window-control boxes and
// check marks; the last two are 16-colour buttons.
Picture bitmap_picture(uint16_t id) {
    // Counts down from the highest id: 32767 is k = 0 and 32738 is k = 29. The ranges below are 0
    // to 15 for arrows, 16 to 23 for boxes, 24 to 27 for check marks and 28 to 29 for colour
    // buttons.
    const unsigned k = 32767u - id;  // 0 to 29
    Picture p(16, 16, WHITE);
    const int ink = (k / 4) % 3 == 2 ? 8 : BLACK;
    if (k >= 28) {
        // The buttons replace the white picture with one filled with index 8. White top and left
        // edges against index 7 at the bottom and right make it look raised.
        p = Picture(16, 16, 8);
        p.line(0, 0, 15, 0, WHITE);
        p.line(0, 0, 0, 15, WHITE);
        p.line(0, 15, 15, 15, 7);
        p.line(15, 0, 15, 15, 7);
        p.triangle(7, 4, 4, 5, k == 28 ? BLACK : 12);
        return p;
    }
    p.line(0, 0, 15, 0, BLACK);
    p.line(0, 15, 15, 15, BLACK);
    p.line(0, 0, 0, 15, BLACK);
    p.line(15, 0, 15, 15, BLACK);
    if (k < 16) {
        const unsigned dir = k % 4;
        for (int r = 0; r < 5; ++r) {
            // `a` is the distance of the line from the tip's side and from..to its extent, growing
            // from 2 pixels (7 to 8) to 10 (3 to 12). The four cases reuse the same numbers
            // mirrored or with x and y swapped, so tips point up, down, right and left for dir 0
            // to 3.
            const int a = 4 + r, from = 7 - r, to = 8 + r;
            if (dir == 0) p.line(from, a, to, a, ink);
            if (dir == 1) p.line(from, 15 - a, to, 15 - a, ink);
            if (dir == 2) p.line(15 - a, from, 15 - a, to, ink);
            if (dir == 3) p.line(a, from, a, to, ink);
        }
    } else if (k < 24) {
        p.box(4, 7, 11, 8, BLACK);
        // Odd k adds the upright bar, turning the dash into a plus.
        if (k % 2) p.box(7, 4, 8, 11, BLACK);
    } else {
        p.line(3, 8, 6, 11, BLACK);
        p.line(6, 11, 12, 4, BLACK);
    }
    return p;
}

// BITMAPINFOHEADER, colour table and rows bottom-up, each padded to 4 bytes. `bits` 1 or 4; `index` gives
// each pixel's value; `height` is what the header says (twice the picture for cursors and icons).
void put_dib(std::vector<uint8_t>& out, int width, int rows, int header_height, unsigned bits,
             const std::function<unsigned(int, int)>& index) {
    put32(out, 40);
    put32(out, uint32_t(width));
    put32(out, uint32_t(header_height));
    put16(out, 1);
    put16(out, uint16_t(bits));
    // The six remaining header fields stay zero, which means uncompressed and the default number
    // of colours for the bit depth. They bring the header to the 40 bytes announced in its first
    // field.
    for (int i = 0; i < 6; ++i) put32(out, 0);
    for (unsigned i = 0; i < (1u << bits); ++i) {
        // A monochrome image has two entries, taken from the ends of the 16-colour table so that 0
        // is black and 1 is white. Entries are stored blue, green, red, zero.
        const Rgb c = bits == 1 ? (i ? COLOUR_TABLE[15] : COLOUR_TABLE[0]) : COLOUR_TABLE[i];
        for (uint8_t b : {c.b, c.g, c.r, uint8_t(0)}) out.push_back(b);
    }
    // Rows are rounded up to whole 32-bit units: 16 pixels at 1 bit take 4 bytes, 32 pixels at 4
    // bits take 16.
    const unsigned stride = (unsigned(width) * bits + 31) / 32 * 4;
    for (int y = rows - 1; y >= 0; --y) {
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < width; ++x) {
            const unsigned v = index(x, y);
            const unsigned bit = unsigned(x) * bits;
            // The leftmost pixel goes into the highest bits: at 4 bits, x = 0 shifts by 4 and x =
            // 1 by 0. The value must fit in `bits`, because a larger one would be ORed into
            // neighbouring pixels.
            row[bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
}

// The AND mask after the XOR image: 1 where the picture is transparent.
void put_and_mask(std::vector<uint8_t>& out, const Picture& p) {
    // Same bottom-up order and 4-byte padding as put_dib's rows, so that both masks line up. The
    // mask is 1 bit per pixel even after a 4-bit image.
    const unsigned stride = (unsigned(p.width) + 31) / 32 * 4;
    for (int y = p.height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < p.width; ++x)
            if (p.at(x, y) == T) row[unsigned(x) / 8] |= uint8_t(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
}

// Chooses the bit a colour becomes in a monochrome image. The stop icon's disc (9) turns black and
// the question icon's (10) white. The set differs from index_byte's white flag: 7 counts here and
// 13 does not.
bool light(int index) { return index == WHITE || index == 7 || index == 8 || index == 10 || index == 11 || index == 14; }

std::vector<uint8_t> cursor_image(uint16_t group) {
    int hx, hy;
    const Picture p = cursor_picture(group, hx, hy);
    std::vector<uint8_t> out;
    // A cursor resource starts with its hot spot, x then y, ahead of the DIB header; an icon has
    // no such prefix. The whole image comes to 4 + 40 + 8 + 128 + 128 = 308 bytes.
    put16(out, uint16_t(hx));
    put16(out, uint16_t(hy));
    put_dib(out, 32, 32, 64, 1, [&](int x, int y) { return unsigned(p.at(x, y) == WHITE); });
    put_and_mask(out, p);
    return out;
}

std::vector<uint8_t> icon_image(uint16_t group, int size, unsigned bits) {
    const Picture p = icon_picture(group, size);
    std::vector<uint8_t> out;
    put_dib(out, size, size, 2 * size, bits, [&](int x, int y) {
        const int v = p.at(x, y);
        // Transparent pixels must be 0 in the XOR image, so that together with a 1 in the AND mask
        // they leave the screen unchanged. The raw -1 would set every bit of the pixel.
        if (v == T) return 0u;
        return bits == 4 ? unsigned(v) : unsigned(light(v));
    });
    put_and_mask(out, p);
    return out;
}

// The position in this table plus one is the image number, used both by the group directory and by
// the RT_CURSOR lookup. Moving an entry renumbers its image.
constexpr std::array<uint16_t, 11> CURSOR_GROUPS = {32512, 32513, 32514, 32515, 32516, 32640,
                                                    32641, 32642, 32643, 32644, 32645};

struct IconImage {
    uint16_t group;
    int size;
    unsigned bits;
};
// Image numbers follow the position here, starting at FIRST_ICON_IMAGE: the first entry is image
// 12 and the last image 22. Entries of a group appear in its directory in this order.
constexpr std::array<IconImage, 11> ICON_IMAGES = {{{32512, 32, 4}, {32512, 32, 1}, {32512, 64, 1},
                                                    {32513, 32, 4}, {32513, 32, 1}, {32514, 32, 4},
                                                    {32514, 32, 1}, {32515, 32, 4}, {32515, 32, 1},
                                                    {32516, 32, 4}, {32516, 32, 1}}};
constexpr uint16_t FIRST_ICON_IMAGE = 12;

std::optional<std::vector<uint8_t>> icon_image_by_number(uint16_t number) {
    // The range is checked before the subtraction, which would otherwise give an index outside the
    // table.
    if (number < FIRST_ICON_IMAGE || number >= FIRST_ICON_IMAGE + ICON_IMAGES.size()) return std::nullopt;
    const IconImage& i = ICON_IMAGES[number - FIRST_ICON_IMAGE];
    return icon_image(i.group, i.size, i.bits);
}

} // namespace

std::optional<std::vector<uint8_t>> image_resource(uint16_t type, uint16_t id) {
    switch (type) {
    case RT_CURSOR:
        if (id < 1 || id > CURSOR_GROUPS.size()) return std::nullopt;
        return cursor_image(CURSOR_GROUPS[id - 1]);
    case RT_GROUP_CURSOR:
        for (unsigned i = 0; i < CURSOR_GROUPS.size(); ++i) {
            if (CURSOR_GROUPS[i] != id) continue;
            std::vector<uint8_t> out;
            // Three words of directory header (reserved, type 2 for cursors, one entry), then the
            // entry's width, height, planes and bits per pixel.
            for (uint16_t w : {0, 2, 1, 32, 64, 1, 1}) put16(out, w);  // the height counts both masks
            // The size is measured on the image itself, so it includes the hot spot and follows
            // changes to the drawing code.
            put32(out, uint32_t(cursor_image(id).size()));
            put16(out, uint16_t(i + 1));
            return out;
        }
        return std::nullopt;
    case RT_ICON:
        return icon_image_by_number(id);
    case RT_GROUP_ICON: {
        // Entries are gathered apart because the header in front of them holds their count, known
        // only after the loop. Each takes 14 bytes, so group 32512 with three images gives 6 + 42
        // = 48 bytes.
        std::vector<uint8_t> entries;
        uint16_t count = 0;
        for (unsigned i = 0; i < ICON_IMAGES.size(); ++i) {
            const IconImage& im = ICON_IMAGES[i];
            if (im.group != id) continue;
            ++count;
            entries.push_back(uint8_t(im.size));
            entries.push_back(uint8_t(im.size));
            // Number of colours: 16 for a 4-bit image, 2 for a monochrome one.
            entries.push_back(uint8_t(1u << im.bits));
            entries.push_back(0);
            put16(entries, 1);
            put16(entries, uint16_t(im.bits));
            put32(entries, uint32_t(icon_image(im.group, im.size, im.bits).size()));
            put16(entries, uint16_t(FIRST_ICON_IMAGE + i));
        }
        if (count == 0) return std::nullopt;
        std::vector<uint8_t> out;
        for (uint16_t w : {uint16_t(0), uint16_t(1), count}) put16(out, w);
        out.insert(out.end(), entries.begin(), entries.end());
        return out;
    }
    case RT_BITMAP: {
        if (id < 32738) return std::nullopt;
        const Picture p = bitmap_picture(id);
        // The same limit as in bitmap_picture. The two must stay in step, since the button
        // pictures use indices such as 7 and 12 that need all 4 bits.
        const unsigned bits = 32767u - id >= 28 ? 4 : 1;
        std::vector<uint8_t> out;
        put_dib(out, p.width, p.height, p.height, bits,
                [&](int x, int y) { return bits == 4 ? unsigned(p.at(x, y)) : unsigned(light(p.at(x, y))); });
        return out;
    }
    default:
        return std::nullopt;
    }
}

} // namespace planar
