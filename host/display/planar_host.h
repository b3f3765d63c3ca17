#pragma once
#include "host/display/screen.h"
#include "platform/hw/vga.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The host's end of the planar VGA driver's port link: marker and operation bytes on 0x320, words (and the
// single byte that begins an odd run of image bytes) on 0x322. It keeps the latest pattern and parameter
// block, carries out each operation byte on the planes of the simulated VGA, which is the picture the host
// shows (blits, pattern fills, image lines, window borders), and keeps the cursor apart from the planes.
// Every access to the planes is clipped to them. Framing faults are logged and the command they spoil is
// dropped. Written from the wire's point of view only, so that it checks the driver rather than repeating it.
class PlanarHost : public x86::PortDevice {
public:
    static constexpr uint16_t COMMAND_PORT = 0x320, DATA_PORT = 0x322;
    enum : uint8_t {
        PATTERN = 0x01, PARAMS = 0x02, SCREEN_BLT = 0x04, PATTERN_BLT = 0x05, MONO_IMAGE = 0x06,
        COLOUR_IMAGE = 0x07, LINE_DONE = 0x08, FAST_BORDER = 0x09, CURSOR_SHAPE = 0x0A, CURSOR_MOVE = 0x0B,
        CURSOR_HIDE = 0x0C,
    };
    static std::string command_name(uint8_t code);

    struct Cursor {
        bool visible = false;
        int16_t x = 0, y = 0;  // top-left corner
        uint16_t rows = 0;
        std::array<uint32_t, 32> and_rows{}, xor_rows{};  // bit 31 the leftmost pixel
    };

    PlanarHost(x86::Machine& m, hw::Vga& vga);
    ~PlanarHost() override;
    PlanarHost(const PlanarHost&) = delete;
    PlanarHost& operator=(const PlanarHost&) = delete;

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    void out16(uint16_t port, uint16_t value) override;

    const Cursor& cursor() const { return cursor_; }
    // One line a command as it was carried out ("PATTERN_BLT class 0 at 10,20 size 30x40"), and the faults.
    const std::vector<std::string>& commands() const { return commands_; }
    const std::vector<std::string>& errors() const { return errors_; }
    // Colour index of a pixel of the planes (x, y in the layout of the current mode).
    uint8_t pixel(int x, int y) const;
    // The same with the cursor drawn over it: (pixel AND mask) XOR mask, each mask bit standing for all four
    // planes.
    uint8_t shown_pixel(int x, int y) const;
    // What the host's screen shows: the top-left width x height pixels, cursor included, as an 8-bpp screen of
    // colour indices (to be shown through the colours of the driver's 16-colour table).
    Screen picture(uint16_t width, uint16_t height) const;

private:
    enum class Block { NONE, PATTERN, PARAMS };
    struct Image {
        bool colour;
        uint16_t line = 0;          // lines received
        std::vector<uint8_t> bytes;  // of the line being received
    };

    void command_byte(uint8_t code);
    void data_word(uint16_t w);
    void data_byte(uint8_t b);
    void close_block();
    void error(std::string what);
    bool take_params(uint8_t code, size_t words);
    bool have_pattern(uint8_t code);
    void operation(uint8_t code);
    void image_byte(uint8_t b, bool single);
    void end_line();
    void abandon_image(uint8_t code);

    void screen_blt();
    void pattern_blt();
    void fast_border();
    void image_line(const std::vector<uint8_t>& bytes);
    void cursor_shape();
    void cursor_move();

    unsigned line_bytes() const;
    bool in_planes(int x, int y) const;
    void put(int x, int y, uint8_t src, uint16_t rop_class);
    uint8_t pattern_pixel(int x, int y) const;
    void fill(int left, int top, int right, int bottom, uint16_t rop_class);  // right, bottom exclusive

    x86::Machine& m_;
    hw::Vga& vga_;
    Block open_ = Block::NONE;
    std::vector<uint16_t> block_;  // the block being received
    std::optional<std::array<uint16_t, 16>> pattern_;
    std::vector<uint16_t> params_;
    std::optional<Image> image_;
    Cursor cursor_;
    std::vector<std::string> commands_, errors_;
};

} // namespace host
