/*
 * Emulates planar video memory together with the register files that steer it. Port writes mostly
 * just store values; the graphics controller and map mask registers take effect when read8 or
 * write8 next runs. A read fills the four latches, and later writes blend processor data with
 * them, so the order of memory reads and writes matters. The picture helpers work from the planes
 * and CRT registers directly and leave the latches alone.
 */
#include "platform/hw/vga.h"

namespace hw {

Vga::Vga(x86::Machine& m) : m_(m) {
    m_.ports().claim(ATTR, 0x10, *this);
    m_.ports().claim(CRTC_INDEX, 2, *this);
    m_.ports().claim(INPUT_STATUS_1, 1, *this);
    m_.memory().map_device(WINDOW, WINDOW_SIZE, *this);
    // With these masks open, a plain write reaches all four planes and all eight bits even before
    // a program sets any register.
    seq_[SEQ_MAP_MASK] = 0x0F;
    gc_[GC_BIT_MASK] = 0xFF;
    gc_[GC_DONT_CARE] = 0x0F;
}

Vga::~Vga() {
    // The bus holds references to this object, so the window and the three port ranges claimed in
    // the constructor are given back here.
    m_.memory().unmap_device(WINDOW);
    m_.ports().release(ATTR, 0x10);
    m_.ports().release(CRTC_INDEX, 2);
    m_.ports().release(INPUT_STATUS_1, 1);
}

uint8_t Vga::in8(uint16_t port) {
    switch (port) {
    case ATTR:
        return attr_index_;
    case ATTR_READ:
        // Register numbers past the end wrap on reading, so index 15h reads register 0; writes to
        // such numbers are dropped.
        return attr_[(attr_index_ & 0x1F) % attr_.size()];
    case MISC_WRITE:  // input status 0
        return 0x10;
    case SEQ_INDEX:
        return seq_index_;
    case SEQ_DATA:
        return seq_[seq_index_ % seq_.size()];
    case DAC_MASK:
        return dac_mask_;
    case DAC_READ_INDEX:  // DAC state: 3 after a read index was set, 0 after a write index
        return dac_reading_ ? 3 : 0;
    case DAC_WRITE_INDEX:
        return dac_write_;
    case DAC_DATA: {
        uint8_t v = dac_[dac_read_][dac_component_];
        // The component counter is shared by reads and writes and restarts at red when either
        // index is set. After blue the entry number advances, wrapping from 255 to 0 in its eight
        // bits.
        if (++dac_component_ == 3) {
            dac_component_ = 0;
            ++dac_read_;
        }
        return v;
    }
    case MISC_READ:
        return misc_;
    case GC_INDEX:
        return gc_index_;
    case GC_DATA:
        return gc_[gc_index_ % gc_.size()];
    case CRTC_INDEX:
        return crtc_index_;
    case CRTC_DATA:
        return crtc_[crtc_index_ % crtc_.size()];
    case INPUT_STATUS_1:
        // This read makes the next write to ATTR an index. Without it a program can't know which
        // half of the index/data pair is expected.
        attr_data_next_ = false;
        return 0;
    default:
        return 0xFF;
    }
}

void Vga::out8(uint16_t port, uint8_t value) {
    switch (port) {
    case ATTR:
        if (attr_data_next_) {
            // Bit 5 is stored with the index and reads back, but is not part of the register
            // number.
            uint8_t i = attr_index_ & 0x1F;
            if (i < attr_.size()) attr_[i] = value;
        } else {
            attr_index_ = value & 0x3F;
        }
        attr_data_next_ = !attr_data_next_;
        break;
    case MISC_WRITE:
        misc_ = value;
        break;
    case SEQ_INDEX:
        seq_index_ = value;
        break;
    case SEQ_DATA:
        if (seq_index_ < seq_.size()) seq_[seq_index_] = value;
        break;
    case DAC_MASK:
        dac_mask_ = value;
        break;
    case DAC_READ_INDEX:
        dac_read_ = value;
        dac_component_ = 0;
        dac_reading_ = true;
        break;
    case DAC_WRITE_INDEX:
        dac_write_ = value;
        dac_component_ = 0;
        dac_reading_ = false;
        break;
    case DAC_DATA:
        dac_[dac_write_][dac_component_] = value & 0x3F;
        if (++dac_component_ == 3) {
            dac_component_ = 0;
            ++dac_write_;
        }
        break;
    case GC_INDEX:
        gc_index_ = value;
        break;
    case GC_DATA:
        if (gc_index_ < gc_.size()) gc_[gc_index_] = value;
        break;
    case CRTC_INDEX:
        crtc_index_ = value;
        break;
    case CRTC_DATA:
        if (crtc_index_ < crtc_.size()) crtc_[crtc_index_] = value;
        break;
    default:
        break;
    }
}

void Vga::set_dac(uint8_t i, std::array<uint8_t, 3> rgb) {
    for (uint8_t& c : rgb) c &= 0x3F;
    dac_[i] = rgb;
}

void Vga::clear_planes() {
    for (auto& p : planes_) p.fill(0);
}

uint8_t Vga::pixel(unsigned x, unsigned y, unsigned bytes_per_line) const {
    // Pixel 0 of a byte is its top bit: x = 10, y = 2 at 80 bytes a line is byte 161, mask 20h.
    // Positions beyond the plane give colour 0.
    uint32_t at = y * bytes_per_line + x / 8;
    uint8_t bit = uint8_t(0x80 >> (x & 7));
    uint8_t index = 0;
    for (unsigned p = 0; p < 4; ++p)
        if (at < PLANE_SIZE && (planes_[p][at] & bit)) index |= uint8_t(1 << p);
    return index;
}

unsigned Vga::visible_height() const {
    unsigned overflow = crtc_[7];
    // Bits 1 and 6 of the overflow register become bits 8 and 9 of the last line's number. DFh
    // with overflow bit 1 set is 479, so 480 lines show.
    unsigned end = crtc_[0x12] | (overflow & 0x02) << 7 | (overflow & 0x40) << 3;
    return end + 1;
}

// Every read loads the four latches; read mode 0 returns the plane that read map select chooses, read mode 1
// sets a bit where every plane that colour don't care includes matches colour compare.
uint8_t Vga::read8(uint32_t offset) {
    offset %= PLANE_SIZE;
    for (unsigned p = 0; p < 4; ++p) latch_[p] = planes_[p][offset];
    // The result comes from the latches, so they must be loaded first; it is fixed before the taps
    // run, so a tap that alters the planes can't change it.
    const uint8_t v = read_result();
    note_memory(offset, false);
    return v;
}

int Vga::add_memory_tap(MemoryTap tap) {
    memory_taps_.emplace_back(next_tap_, std::move(tap));
    return next_tap_++;
}

void Vga::remove_memory_tap(int id) {
    std::erase_if(memory_taps_, [id](const auto& t) { return t.first == id; });
}

void Vga::note_memory(uint32_t offset, bool write) {
    if (memory_taps_.empty()) return;
    // Iterating over a copy lets a tap add or remove taps. One added now first sees the next
    // access, and one removed now may still be called in this round.
    for (auto& [id, tap] : std::vector(memory_taps_)) tap(offset, write);
}

uint8_t Vga::read_result() const {
    if (!(gc_[GC_MODE] & 0x08)) return latch_[gc_[GC_READ_MAP] & 3];
    uint8_t match = 0xFF;
    for (unsigned p = 0; p < 4; ++p) {
        // A set bit means the plane takes part. With no plane included, match stays FFh.
        if (!(gc_[GC_DONT_CARE] & (1 << p))) continue;
        uint8_t want = (gc_[GC_COLOUR_COMPARE] & (1 << p)) ? 0xFF : 0x00;
        match &= uint8_t(~(latch_[p] ^ want));
    }
    return match;
}

uint8_t Vga::rotated(uint8_t v) const {
    unsigned n = gc_[GC_DATA_ROTATE] & 7;
    // A rotation to the right: 81h with a count of 3 becomes 30h.
    return n ? uint8_t(v >> n | v << (8 - n)) : v;
}

// The logical function of data rotate/function select: replace, AND, OR or XOR with the latch.
uint8_t Vga::combine(uint8_t data, uint8_t latch) const {
    // The register holds both settings: 1Ah means XOR with a rotation of 2.
    switch (gc_[GC_DATA_ROTATE] >> 3 & 3) {
    case 1:
        return data & latch;
    case 2:
        return data | latch;
    case 3:
        return data ^ latch;
    default:
        return data;
    }
}

void Vga::write8(uint32_t offset, uint8_t value) {
    offset %= PLANE_SIZE;
    uint8_t mode = gc_[GC_MODE] & 3;
    uint8_t map_mask = seq_[SEQ_MAP_MASK];
    for (unsigned p = 0; p < 4; ++p) {
        if (!(map_mask & (1 << p))) continue;
        uint8_t plane_bit = uint8_t(1 << p);
        uint8_t latch = latch_[p];
        uint8_t result;
        switch (mode) {
        case 1:
            // Copies the latched eight pixels; the processor's value and the bit mask play no
            // part.
            result = latch;
            break;
        case 2: {
            // Bit p of the value fills all of plane p, so the low four bits act as a colour.
            uint8_t data = (value & plane_bit) ? 0xFF : 0x00;
            uint8_t mask = gc_[GC_BIT_MASK];
            // Bits outside the mask come from the latch, not from memory, so keeping neighbouring
            // pixels needs a read of the same offset first. Mask 20h, latch C1h and data FFh give
            // E1h under replace.
            result = uint8_t((combine(data, latch) & mask) | (latch & ~mask));
            break;
        }
        case 3: {
            // Here the processor's byte narrows the bit mask, and the colour comes from set/reset
            // whatever its enable register says.
            uint8_t mask = uint8_t(rotated(value) & gc_[GC_BIT_MASK]);
            uint8_t data = (gc_[GC_SET_RESET] & plane_bit) ? 0xFF : 0x00;
            result = uint8_t((combine(data, latch) & mask) | (latch & ~mask));
            break;
        }
        default: {
            // Set/reset replaces the processor's byte only in planes enabled for it; the others
            // receive the rotated value.
            uint8_t data = (gc_[GC_ENABLE_SET_RESET] & plane_bit) ? ((gc_[GC_SET_RESET] & plane_bit) ? 0xFF : 0x00)
                                                                   : rotated(value);
            uint8_t mask = gc_[GC_BIT_MASK];
            result = uint8_t((combine(data, latch) & mask) | (latch & ~mask));
            break;
        }
        }
        planes_[p][offset] = result;
    }
    // Reported even if the map mask let no plane change.
    note_memory(offset, true);
}

} // namespace hw
