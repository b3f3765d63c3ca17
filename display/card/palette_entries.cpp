/*
 * Loads the default palette of the indexed classes and serves the palette calls of the palettised
 * mode. New colours go first into a shadow copy in machine memory and from there to the host
 * through send_palette(), so GETPALETTE answers from the shadow without asking the host. Index
 * translation is kept apart in translation_, which SETPALTRANS sets and GETPALTRANS reports.
 * SETPALETTE and UPDATECOLORS set link_busy before they fill the packet and clear it after the
 * host call.
 */
#include "display/card/driver.h"
#include "display/card/host_commands.h"

#include <vector>

namespace card {

// Sends `count` palette entries from `entries` as HOSTCMD_SET_PALETTE; the caller holds the link.
void CardDriver::send_palette(uint16_t start, uint16_t count, x86::FarPtr entries) {
    SetPaletteHeader{start, count}.encode(link_.packet.header);
    link_.packet.out_header = SetPaletteHeader::SIZE;
    link_.packet.out_data = uint16_t(4 * count);
    link_.packet.data = entries;
    link_.host_call_send_data(HOSTCMD_SET_PALETTE);
}

void CardDriver::load_default_palette() {
    x86::Memory& mem = kernel_.memory();
    switch (mode_class_) {
    case ModeClass::BPP4:
        send_palette(0, 16, {drawing_sel_, PALETTE_16});
        break;
    case ModeClass::BPP8:
        send_palette(0, 256, {drawing_sel_, PALETTE_256});
        break;
    case ModeClass::PALETTISED: {
        // The 20 static colours around 236 black entries: positions 10-19 are indices 0-9, 0-9 are 246-255.
        std::vector<uint8_t> shadow(256 * 4, 0);
        const auto& statics = static_colours();
        for (unsigned k = 0; k < 10; ++k)
            for (unsigned c = 0; c < 4; ++c) {
                // For k = 0, black from position 10 lands at index 0, and position 0 lands at
                // index 246, byte offset 984.
                shadow[4 * k + c] = statics[10 + k][c];
                shadow[4 * (246 + k) + c] = statics[k][c];
            }
        // The shadow has to be written before the send, because the packet names it as the data
        // source.
        mem.write_bytes(shadow_palette(), shadow);
        send_palette(0, 256, shadow_palette());
        break;
    }
    default:
        break;
    }
}

void CardDriver::SETPALETTE(uint16_t start, uint16_t count, x86::FarPtr entries) {
    if (mode_class_ != ModeClass::PALETTISED || entries.seg == 0 || screen_inactive()) return;
    // A range that runs past 256 is refused whole; the sum is taken in 32 bits so that a large
    // count cannot wrap. Start 250 accepts at most 6 entries.
    if (start >= 256 || uint32_t(start) + count > 256) return;
    link_.link_busy = 1;
    x86::Memory& mem = kernel_.memory();
    x86::FarPtr at = shadow_palette() + uint16_t(4 * start);
    // A count of 0 skips the copy but still sends the command.
    if (count) mem.write_bytes(at, mem.read_bytes(entries, 4u * count));
    send_palette(start, count, at);
    link_.link_busy = 0;
}

void CardDriver::GETPALETTE(uint16_t start, uint16_t count, x86::FarPtr buffer) {
    if (buffer.seg == 0 || start >= 256) return;
    // Unlike in SETPALETTE, an overlong range is cut: start 250 with count 10 copies 6 entries, 24
    // bytes.
    uint32_t n = uint32_t(start) + count > 256 ? 256u - start : count;
    if (n == 0) return;
    x86::Memory& mem = kernel_.memory();
    mem.write_bytes(buffer, mem.read_bytes(shadow_palette() + uint16_t(4 * start), 4 * n));
}

void CardDriver::SETPALTRANS(x86::FarPtr table) {
    // Cleared first so that the early returns leave translation off; install() turns it on again.
    translation_.on = 0;
    if (mode_class_ != ModeClass::PALETTISED) return;
    if (table.seg == 0) {
        translation_.make_identity();
        return;
    }
    std::array<uint16_t, 256> words;
    const x86::Memory& mem = kernel_.memory();
    for (unsigned i = 0; i < 256; ++i) words[i] = mem.read16(table + uint16_t(2 * i));
    translation_.install(words);
}

void CardDriver::GETPALTRANS(x86::FarPtr buffer) {
    if (buffer.seg == 0) return;
    x86::Memory& mem = kernel_.memory();
    // The table is reported even while translation is off; after a null table that is the
    // identity.
    for (unsigned i = 0; i < 256; ++i) mem.write16(buffer + uint16_t(2 * i), translation_.forward[i]);
}

void CardDriver::UPDATECOLORS(uint16_t x, uint16_t y, uint16_t width, uint16_t height, x86::FarPtr table) {
    if (mode_class_ != ModeClass::PALETTISED || screen_inactive() || table.seg == 0) return;
    link_.link_busy = 1;
    UpdateColorsHeader h{x, y, width, height, {}};
    const x86::Memory& mem = kernel_.memory();
    // Each word is cut to its low byte, as in install(), and travels inside the header.
    for (unsigned i = 0; i < 256; ++i) h.table[i] = uint8_t(mem.read16(table + uint16_t(2 * i)));
    h.encode(link_.packet.header);
    link_.packet.out_header = UpdateColorsHeader::SIZE;
    link_.host_call_no_reply(HOSTCMD_UPDATE_COLORS);
    link_.link_busy = 0;
}

} // namespace card
