/*
 * Turns a stream of port writes into drawing on the four planes of a simulated VGA. Words gather
 * in an open block until the next command byte closes it, and an operation then works from the
 * parameters and pattern kept so far, so both must be sent before the operation byte. An image
 * operation only opens a transfer; its lines are drawn one at a time as LINE_DONE arrives. Drawing
 * ends in put(), which clips and combines each pixel. The cursor stays out of the planes and is
 * merged in when a picture is read.
 */
#include "host/display/planar_host.h"

#include <algorithm>
#include <cstdio>

namespace host {

namespace {

// Pads to two digits, so 8 gives 08h. The largest 16-bit value, FFFFh, takes six bytes with its
// terminator and fits the buffer.
std::string hex(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02Xh", v);
    return buf;
}

// Parameter words each operation takes.
constexpr size_t BLT_SCREEN_WORDS = 7, BLT_PATTERN_WORDS = 5, BLT_IMAGE_WORDS = 8, BORDER_WORDS = 11,
                 MOVE_WORDS = 3, PATTERN_WORDS = 16;

// Class 0 and any class not listed copy the source. Class 4 needs the mask because ~ also sets the
// bits above the four planes: d = 5, s = 3 gives 9.
uint8_t combine(uint8_t d, uint8_t s, uint16_t rop_class) {
    switch (rop_class) {
    case 1: return uint8_t(d | s);
    case 2: return uint8_t(d & s);
    case 3: return uint8_t(d ^ s);
    case 4: return uint8_t(~(d ^ s) & 0x0F);
    default: return s;
    }
}

} // namespace

std::string PlanarHost::command_name(uint8_t code) {
    switch (code) {
    case PATTERN: return "PATTERN";
    case PARAMS: return "PARAMS";
    case SCREEN_BLT: return "SCREEN_BLT";
    case PATTERN_BLT: return "PATTERN_BLT";
    case MONO_IMAGE: return "MONO_IMAGE";
    case COLOUR_IMAGE: return "COLOUR_IMAGE";
    case LINE_DONE: return "LINE_DONE";
    case FAST_BORDER: return "FAST_BORDER";
    case CURSOR_SHAPE: return "CURSOR_SHAPE";
    case CURSOR_MOVE: return "CURSOR_MOVE";
    case CURSOR_HIDE: return "CURSOR_HIDE";
    default: return hex(code);
    }
}

// The machine keeps calling this object for the claimed ports until the destructor releases the
// same range, so the machine must outlive it.
PlanarHost::PlanarHost(x86::Machine& m, hw::Vga& vga) : m_(m), vga_(vga) {
    m_.ports().claim(COMMAND_PORT, 4, *this);
}

PlanarHost::~PlanarHost() { m_.ports().release(COMMAND_PORT, 4); }

// The port link is written only; the host gives nothing back.
uint8_t PlanarHost::in8(uint16_t) { return 0xFF; }

void PlanarHost::out8(uint16_t port, uint8_t value) {
    if (port == COMMAND_PORT) command_byte(value);
    else if (port == DATA_PORT) data_byte(value);
    else error("write to port " + hex(port));
}

// Only the data port takes words; a word sent to the command port is logged and runs no command.
void PlanarHost::out16(uint16_t port, uint16_t value) {
    if (port == DATA_PORT) data_word(value);
    else error("word write to port " + hex(port));
}

void PlanarHost::error(std::string what) { errors_.push_back(std::move(what)); }

void PlanarHost::command_byte(uint8_t code) {
    if (image_) {
        if (code == LINE_DONE) {
            end_line();
            return;
        }
        // The byte that breaks off an image is not lost: it goes on below and is handled as an
        // ordinary command.
        abandon_image(code);
    }
    // Must come before the dispatch, because the operation may depend on the very block this byte
    // ends: PARAMS, five words, PATTERN_BLT stores the five words here and then uses them.
    close_block();
    switch (code) {
    case PATTERN: open_ = Block::PATTERN; break;
    case PARAMS: open_ = Block::PARAMS; break;
    case SCREEN_BLT: case PATTERN_BLT: case MONO_IMAGE: case COLOUR_IMAGE: case FAST_BORDER: case CURSOR_SHAPE:
    case CURSOR_MOVE: case CURSOR_HIDE:
        operation(code);
        break;
    case LINE_DONE: error("LINE_DONE outside an image"); break;
    default: error("unknown byte " + hex(code));
    }
}

// A marker or operation byte ends the block being received; the host keeps it for the next operations.
void PlanarHost::close_block() {
    if (open_ == Block::PATTERN) {
        // A pattern of the wrong length is logged and dropped, and the previous pattern stays in
        // force.
        if (block_.size() == PATTERN_WORDS) {
            pattern_.emplace();
            std::copy(block_.begin(), block_.end(), pattern_->begin());
        } else {
            error("pattern block of " + std::to_string(block_.size()) + " words");
        }
    } else if (open_ == Block::PARAMS) {
        // Stored at any length, even empty, since the right number of words depends on the
        // operation that follows.
        params_ = block_;
    }
    open_ = Block::NONE;
    block_.clear();
}

void PlanarHost::data_word(uint16_t w) {
    if (image_) {
        image_byte(uint8_t(w), false);
        image_byte(uint8_t(w >> 8), false);
        return;
    }
    if (open_ == Block::NONE) {
        error("data word " + hex(w) + " outside a block");
        return;
    }
    block_.push_back(w);
}

void PlanarHost::data_byte(uint8_t b) {
    if (image_) image_byte(b, true);
    else error("data byte " + hex(b) + " outside an image line");
}

// The count must match exactly, which is what lets the operations index params_ without further
// checks. The words are not used up, so a second operation can run on the same block.
bool PlanarHost::take_params(uint8_t code, size_t words) {
    if (params_.size() == words) return true;
    error(command_name(code) + " takes " + std::to_string(words) + " parameter words, got " +
          std::to_string(params_.size()));
    return false;
}

// Guards the dereference of pattern_ in pattern_pixel(); every path to fill() passes this check
// first.
bool PlanarHost::have_pattern(uint8_t code) {
    if (pattern_) return true;
    error(command_name(code) + " without a pattern");
    return false;
}

void PlanarHost::operation(uint8_t code) {
    switch (code) {
    case SCREEN_BLT:
        if (take_params(code, BLT_SCREEN_WORDS)) screen_blt();
        break;
    case PATTERN_BLT:
        if (take_params(code, BLT_PATTERN_WORDS) && have_pattern(code)) pattern_blt();
        break;
    case MONO_IMAGE:
    case COLOUR_IMAGE: {
        if (!take_params(code, BLT_IMAGE_WORDS)) break;
        const int16_t width = int16_t(params_[3]), height = int16_t(params_[4]);
        const unsigned n = params_[7], bit = params_[5];
        // The first bit plus the width must fit in the n bytes of a line, which keeps image_line()
        // inside its buffer. 13 pixels from bit 5 need 18 bits, so n = 3 passes and n = 2 is
        // refused. A width of zero or less passes and draws nothing.
        if (bit > 7 || (width > 0 && n * 8u < bit + unsigned(width))) {
            error(command_name(code) + ": " + std::to_string(n) + " bytes a line cannot hold " +
                  std::to_string(width) + " pixels from bit " + std::to_string(bit));
            break;
        }
        commands_.push_back(command_name(code) + " class " + std::to_string(params_[0]) + " at " +
                            std::to_string(int16_t(params_[1])) + "," + std::to_string(int16_t(params_[2])) +
                            " size " + std::to_string(width) + "x" + std::to_string(height));
        // While the image is open params_ cannot change, because a marker byte abandons the image
        // first; the line functions rely on this. A height of zero or less opens no image, so line
        // data after it counts as an error.
        if (height > 0) image_ = Image{code == COLOUR_IMAGE, 0, {}};
        break;
    }
    case FAST_BORDER:
        if (take_params(code, BORDER_WORDS) && have_pattern(code)) fast_border();
        break;
    case CURSOR_SHAPE:
        // The empty test must come first, as params_[0] is read next. 32 is the size of the
        // cursor's row arrays, and each row takes four words, so 16 rows need 65 words in all.
        if (params_.empty() || params_[0] > 32 || params_.size() != 1 + 4u * params_[0]) {
            error("CURSOR_SHAPE with " + std::to_string(params_.size()) + " parameter words");
            break;
        }
        cursor_shape();
        break;
    case CURSOR_MOVE:
        if (take_params(code, MOVE_WORDS)) cursor_move();
        break;
    case CURSOR_HIDE:
        // Shape and position are kept, so a later CURSOR_MOVE shows the same cursor again.
        cursor_.visible = false;
        commands_.push_back("CURSOR_HIDE");
        break;
    }
}

// Parameter word 7 counts the bytes of one plane's run, so a colour line is four times as long.
// Call it only while an image is open.
unsigned PlanarHost::line_bytes() const { return (image_->colour ? 4u : 1u) * params_[7]; }

// A run of n bytes goes as words, after a single byte when n is odd; a colour line is four runs.
void PlanarHost::image_byte(uint8_t b, bool single) {
    Image& im = *image_;
    const unsigned n = params_[7], at = unsigned(im.bytes.size());
    // Also protects the modulo below: with n = 0 the line length is 0 and every byte is turned
    // away here.
    if (at >= line_bytes()) {
        error("line " + std::to_string(im.line) + " goes on past " + std::to_string(line_bytes()) +
              " bytes: missing LINE_DONE");
        image_.reset();
        return;
    }
    const bool run_start = at % n == 0;
    // A single byte is right only at the start of an odd run, and required there. With n = 3 each
    // run is one byte and one word, and a colour line repeats that four times.
    if (single != (run_start && n % 2 == 1)) {
        error(std::string(single ? "single byte" : "word") + " at byte " + std::to_string(at) + " of a " +
              std::to_string(n) + "-byte run");
        image_.reset();
        return;
    }
    im.bytes.push_back(b);
}

void PlanarHost::end_line() {
    Image& im = *image_;
    if (im.bytes.size() != line_bytes()) {
        error("line " + std::to_string(im.line) + " of " + std::to_string(im.bytes.size()) + " bytes, expected " +
              std::to_string(line_bytes()));
        image_.reset();
        return;
    }
    // Drawn before the counter moves on, since image_line() takes its row from image_->line.
    image_line(im.bytes);
    im.bytes.clear();
    // The height was checked to be positive when the image opened, so the count reaches it exactly
    // after the last line.
    if (++im.line == uint16_t(params_[4])) image_.reset();
}

void PlanarHost::abandon_image(uint8_t code) {
    // Bytes already waiting mean the break came in mid-line; otherwise it fell between lines and
    // the message tells how many arrived.
    if (!image_->bytes.empty())
        error("operation byte " + hex(code) + " inside line " + std::to_string(image_->line));
    else
        error("image ended after " + std::to_string(image_->line) + " of " + std::to_string(params_[4]) +
              " lines");
    image_.reset();
}

// Planes are addressed as the current mode lays them out; whatever lies beyond 64 KB or outside a line is
// not touched.
bool PlanarHost::in_planes(int x, int y) const {
    // The sign tests must precede the casts to unsigned, and a line length of 0 leaves no pixel
    // inside. At 80 bytes a line, row 819 starts at byte 65520, so only its first 128 pixels are
    // in the planes.
    const unsigned bpl = vga_.bytes_per_line();
    return bpl != 0 && x >= 0 && y >= 0 && unsigned(x) < bpl * 8 &&
           uint32_t(y) * bpl + unsigned(x) / 8 < hw::Vga::PLANE_SIZE;
}

uint8_t PlanarHost::pixel(int x, int y) const {
    if (!in_planes(x, y)) return 0;
    return vga_.pixel(unsigned(x), unsigned(y), vga_.bytes_per_line());
}

void PlanarHost::put(int x, int y, uint8_t src, uint16_t rop_class) {
    if (!in_planes(x, y)) return;
    // Eight pixels share a byte, the leftmost in bit 7: x = 10 is byte 1, bit 0x20. The loop below
    // changes that bit alone in each plane and keeps the seven neighbours.
    const uint32_t at = uint32_t(y) * vga_.bytes_per_line() + unsigned(x) / 8;
    const uint8_t bit = uint8_t(0x80 >> (x & 7));
    const uint8_t v = combine(pixel(x, y), src, rop_class);
    for (unsigned p = 0; p < 4; ++p) {
        uint8_t& byte = vga_.plane(p)[at];
        byte = uint8_t((v >> p & 1) ? byte | bit : byte & ~bit);
    }
}

// Pattern plane p, row r is byte 8p + r of the block, low byte of each word first; bit 7 the leftmost pixel.
uint8_t PlanarHost::pattern_pixel(int x, int y) const {
    // The pattern is anchored to the screen origin and not to the rectangle, so adjoining fills
    // line up. Row 11 in plane 1 uses pattern row 3, byte 11, which is the high byte of word 5.
    uint8_t v = 0;
    for (unsigned p = 0; p < 4; ++p) {
        const unsigned i = 8 * p + unsigned(y & 7);
        const uint8_t row = uint8_t((*pattern_)[i / 2] >> (8 * (i % 2)));
        if (row & (0x80 >> (x & 7))) v |= uint8_t(1 << p);
    }
    return v;
}

void PlanarHost::fill(int left, int top, int right, int bottom, uint16_t rop_class) {
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) put(x, y, pattern_pixel(x, y), rop_class);
}

// The source is read whole before the destination is written, so overlapping rectangles copy correctly.
void PlanarHost::screen_blt() {
    const uint16_t cls = params_[0];
    const int dx = int16_t(params_[1]), dy = int16_t(params_[2]), w = int16_t(params_[3]),
              h = int16_t(params_[4]), sx = int16_t(params_[5]), sy = int16_t(params_[6]);
    commands_.push_back("SCREEN_BLT class " + std::to_string(cls) + " from " + std::to_string(sx) + "," +
                        std::to_string(sy) + " to " + std::to_string(dx) + "," + std::to_string(dy) + " size " +
                        std::to_string(w) + "x" + std::to_string(h));
    // The command is logged even when there is nothing to copy. Negative sizes must stop here,
    // before the casts to size_t make them huge.
    if (w <= 0 || h <= 0) return;
    std::vector<int16_t> src(size_t(w) * size_t(h));  // -1: outside the planes
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            src[size_t(y) * size_t(w) + size_t(x)] = in_planes(sx + x, sy + y) ? pixel(sx + x, sy + y) : -1;
    // A source pixel from outside the planes leaves its destination as it was, instead of being
    // drawn as colour 0.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (int16_t s = src[size_t(y) * size_t(w) + size_t(x)]; s >= 0) put(dx + x, dy + y, uint8_t(s), cls);
}

void PlanarHost::pattern_blt() {
    const uint16_t cls = params_[0];
    const int dx = int16_t(params_[1]), dy = int16_t(params_[2]), w = int16_t(params_[3]), h = int16_t(params_[4]);
    commands_.push_back("PATTERN_BLT class " + std::to_string(cls) + " at " + std::to_string(dx) + "," +
                        std::to_string(dy) + " size " + std::to_string(w) + "x" + std::to_string(h));
    if (w > 0 && h > 0) fill(dx, dy, dx + w, dy + h, cls);
}

// Pixel i of the line is bit (first bit + i) of the bytes; a mono 1 bit is the background colour.
void PlanarHost::image_line(const std::vector<uint8_t>& bytes) {
    const uint16_t cls = params_[0];
    const int dx = int16_t(params_[1]), y = int16_t(params_[2]) + image_->line, w = int16_t(params_[3]);
    const unsigned n = params_[7], first = params_[5];
    // One word holds both colours: 0x0107 means text 1 on background 7.
    const uint8_t background = uint8_t(params_[6] & 0x0F), text = uint8_t(params_[6] >> 8 & 0x0F);
    for (int i = 0; i < w; ++i) {
        const unsigned bit = first + unsigned(i);
        const uint8_t mask = uint8_t(0x80 >> (bit % 8));
        uint8_t v = 0;
        if (image_->colour) {
            // The planes' runs follow one another, n bytes each. With n = 3 and first bit 5, pixel
            // 6 is bit 11, so plane 2 has it in byte 7 under mask 0x10.
            for (unsigned p = 0; p < 4; ++p)
                if (bytes[p * n + bit / 8] & mask) v |= uint8_t(1 << p);
        } else {
            v = (bytes[bit / 8] & mask) ? background : text;
        }
        put(dx + i, y, v, cls);
    }
}

// Bands of the vertical thickness along the top and bottom and of the horizontal thickness down the sides,
// inside the rectangle (right and bottom exclusive) and the clip rectangle.
void PlanarHost::fast_border() {
    const uint16_t cls = params_[0];
    const int l = int16_t(params_[1]), t = int16_t(params_[2]), r = int16_t(params_[3]), b = int16_t(params_[4]);
    const int hth = int16_t(params_[5]), vth = int16_t(params_[6]);
    const int cl = int16_t(params_[7]), ct = int16_t(params_[8]), cr = int16_t(params_[9]), cb = int16_t(params_[10]);
    commands_.push_back("FAST_BORDER class " + std::to_string(cls) + " rect " + std::to_string(l) + "," +
                        std::to_string(t) + "-" + std::to_string(r) + "," + std::to_string(b) + " thickness " +
                        std::to_string(hth) + "x" + std::to_string(vth));
    // Each band is cut to both the rectangle and the clip rectangle, and one that ends up empty is
    // skipped.
    auto band = [&](int bl, int bt, int br, int bb) {
        bl = std::max({bl, l, cl});
        bt = std::max({bt, t, ct});
        br = std::min({br, r, cr});
        bb = std::min({bb, b, cb});
        if (bl < br && bt < bb) fill(bl, bt, br, bb, cls);
    };
    // The limits keep the four bands from overlapping, since a pixel drawn twice with class 3
    // (XOR) would return to its old colour. From 0 to 10, thickness 3 gives rows 0-3, 3-7 and
    // 7-10; thickness 8 gives 0-8 and 8-10 with no sides. Negative thickness counts as zero.
    const int inner_top = std::min(t + std::max(vth, 0), b), inner_bottom = std::max(b - std::max(vth, 0), inner_top);
    band(l, t, r, inner_top);
    band(l, inner_bottom, r, b);
    band(l, inner_top, std::min(l + std::max(hth, 0), r), inner_bottom);
    band(std::max(r - std::max(hth, 0), std::min(l + std::max(hth, 0), r)), inner_top, r, inner_bottom);
}

void PlanarHost::cursor_shape() {
    cursor_.rows = params_[0];
    // All ones in AND and zeros in XOR leave the picture unchanged, so rows left from a taller
    // earlier shape are wiped.
    cursor_.and_rows.fill(0xFFFFFFFF);
    cursor_.xor_rows.fill(0);
    for (unsigned r = 0; r < cursor_.rows; ++r) {
        uint32_t a = 0, x = 0;
        for (unsigned k = 0; k < 4; ++k) {
            // Each word covers eight pixels, going left to right: the low byte is AND mask and the
            // high byte XOR mask. 0x00FF makes eight see-through pixels.
            const uint16_t w = params_[1 + 4 * r + k];
            a = a << 8 | (w & 0xFF);
            x = x << 8 | (w >> 8);
        }
        cursor_.and_rows[r] = a;
        cursor_.xor_rows[r] = x;
    }
    commands_.push_back("CURSOR_SHAPE " + std::to_string(cursor_.rows) + " rows");
}

void PlanarHost::cursor_move() {
    cursor_.x = int16_t(params_[1]);
    cursor_.y = int16_t(params_[2]);
    // Moving also shows the cursor, whether or not it was hidden before.
    cursor_.visible = true;
    commands_.push_back("CURSOR_MOVE " + std::to_string(cursor_.x) + "," + std::to_string(cursor_.y));
}

uint8_t PlanarHost::shown_pixel(int x, int y) const {
    uint8_t v = pixel(x, y);
    const int cx = x - cursor_.x, cy = y - cursor_.y;
    // Keeps the shift below under 32 and the row index within the shape.
    if (!cursor_.visible || cx < 0 || cx >= 32 || cy < 0 || cy >= int(cursor_.rows)) return v;
    const uint32_t bit = 0x80000000u >> cx;
    // AND must come before XOR. Clear AND gives colour 0, or 15 with XOR set; AND and XOR both set
    // invert the pixel, so 5 becomes 10.
    if (!(cursor_.and_rows[size_t(cy)] & bit)) v = 0;
    if (cursor_.xor_rows[size_t(cy)] & bit) v ^= 0x0F;
    return v;
}

// Reads through shown_pixel(), so the planes are left alone. Places beyond the planes come out as
// colour 0 unless the cursor covers them.
Screen PlanarHost::picture(uint16_t width, uint16_t height) const {
    Screen s(width, height, 8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) s.set_pixel(x, y, shown_pixel(x, y));
    return s;
}

} // namespace host
