#pragma once
#include "display/portlink/portlink.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace card {

struct HostPacket;

// The operation bytes of the driver's port-link command set.
enum PortLinkOperation : uint8_t {
    PORTLINK_SET_PALETTE = 0x08,
    PORTLINK_FAST_BORDER = 0x09,
    PORTLINK_CURSOR_SHAPE = 0x0A,
    PORTLINK_CURSOR_MOVE = 0x0B,
    PORTLINK_CURSOR_HIDE = 0x0C,
    PORTLINK_LEAVE_MODE = 0x0D,
    PORTLINK_ENTER_MODE = 0x0E,
    PORTLINK_PROBE = 0x0F,
    PORTLINK_BLT = 0x10,
    PORTLINK_BLT_SOURCE = 0x11,
    PORTLINK_BLT_READBACK = 0x12,
    PORTLINK_ROW_MONO = 0x13,
    PORTLINK_ROW_COLOUR = 0x14,
    PORTLINK_FETCH_MONO = 0x15,
    PORTLINK_FETCH_COLOUR = 0x16,
    PORTLINK_TEXT_OPAQUE = 0x17,
    PORTLINK_TEXT_GLYPHS = 0x18,
    PORTLINK_PIXEL_SET = 0x19,
    PORTLINK_PIXEL_GET = 0x1A,
    PORTLINK_SCANLR = 0x1B,
    PORTLINK_SCANLINES = 0x1C,
    PORTLINK_POLYLINES = 0x1D,
    PORTLINK_SAVE_SCREEN = 0x1E,
    PORTLINK_DIB_TO_SCREEN = 0x1F,
    PORTLINK_DIB_BEGIN = 0x20,
    PORTLINK_DIB_ROW = 0x21,
    PORTLINK_DIB_END = 0x22,
    PORTLINK_UPDATE_COLORS = 0x23,
};

// The builds before 2.00 speak to the host through the port link. Each drawing routine fills the packet area
// as for the packet link, and this sends the packet's content as the command of the port link's set that
// took its place, with the block order, word counts and read-backs of that command, and puts its result
// where the packet link would have put the reply. Pixels arrive already translated (or are untranslated by
// the caller after a read-back), so they pass unchanged. A byte count that is odd goes out with a zero byte
// to fill the last word; a read-back stores no more bytes than the packet asks for.
class CardPortLink {
public:
    CardPortLink(x86::Machine& m, bool flags_word);

    // One packet-link command; false where the port-link form has a status that says no.
    bool call(uint8_t command, HostPacket& p);
    // The opaque rectangle of a text call (a solid-colour blt header in the packet): 17h.
    void text_opaque(const HostPacket& p);
    // A cursor shape of no record: 0Ch alone.
    void cursor_hide() { link_.write_byte(PORTLINK_CURSOR_HIDE); }
    // After the last polyline batch of a call: the status byte, read and ignored.
    void polylines_done() { link_.read_status(); }

private:
    struct OpenBlt {
        uint16_t dx = 0, width = 0;
        bool dib = false;
    };

    bool probe(HostPacket& p);
    bool enter_mode(HostPacket& p);
    void blt(uint8_t operation, const HostPacket& p);
    void send_rows(const HostPacket& p, bool mono);
    void read_row(HostPacket& p, bool mono);
    void scanlines(const HostPacket& p);
    void polylines(const HostPacket& p);
    bool save_screen(HostPacket& p);
    void cursor_shape(const HostPacket& p);
    void glyphs(const HostPacket& p);
    void dib_row(const HostPacket& p);

    // A brush that follows a header at `at`: the solid colour block or the pattern block.
    void send_brush(const HostPacket& p, uint16_t flags, size_t at);
    // A block of little-endian words made of bytes, an odd count padded with a zero byte.
    void write_block(uint8_t marker, std::span<const uint8_t> bytes);
    void write_params(std::initializer_list<uint16_t> words) { link_.write_block(portlink::PORTLINK_PARAMS, std::vector<uint16_t>(words)); }
    void write_bytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> packet_data(const HostPacket& p) const;
    uint32_t pixels_per_dword() const { return 32u / bpp_; }

    x86::Machine& m_;
    portlink::PortLink link_;
    bool flags_word_;
    uint8_t bpp_ = 8;
    std::optional<OpenBlt> source_, readback_;
    bool fetch_sent_ = false;
};

} // namespace card
