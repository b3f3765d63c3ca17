/*
 * Provides the PC BIOS interrupts for the emulated machine. The constructor points the vectors at
 * C++ handlers and fills the BIOS data area, through which the handlers share much of their state
 * with programs. A key travels from int 9 through store_key into a ring buffer, from which int 16h
 * takes it; int 8 advances the tick count that int 1Ah reads and sets. Text output goes straight
 * into video memory at addresses from cell. Video calls, teletype characters, printed bytes and
 * restarts are also recorded in the object.
 */
#include "platform/bios/bios.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace bios {

namespace {

// Scan code set 1 to ASCII for the unshifted keys a program is likely to be given.
uint8_t ascii_of(uint8_t scan) {
    // Indexed by scan code: 1Eh gives 'a'. Keys without a character, and codes past the table such
    // as F1 (3Bh), give 0.
    static constexpr std::array<char, 0x3A> table = {
        0,   27,  '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-',  '=', 8,   9,   'q', 'w', 'e', 'r',
        't', 'y', 'u', 'i', 'o', 'p', '[', ']', 13,  0,   'a', 's', 'd',  'f', 'g', 'h', 'j', 'k', 'l', ';',
        '\'', '`', 0,  '\\', 'z', 'x', 'c', 'v', 'b', 'n', 'm', ',', '.', '/', 0,   '*', 0,   ' '};
    return scan < table.size() ? uint8_t(table[scan]) : 0;
}

uint8_t from_port(x86::Machine& m, uint8_t reg) {
    // The clock chip has one data port, so the register must be selected before the read.
    m.ports().out8(0x70, reg);
    return m.ports().in8(0x71);
}

} // namespace

Bios::Bios(x86::Machine& m) : m_(m), code_(m, SEGMENT) {
    m_.set_vector(0x08, code_.add([this](x86::Regs& r) { int08(r); }));
    // Int 8 calls this vector on each tick, so it needs a handler that does nothing until a
    // program installs its own.
    m_.set_vector(0x1C, code_.add([](x86::Regs&) {}));
    m_.set_vector(0x09, code_.add([this](x86::Regs& r) { int09(r); }));
    m_.set_vector(0x10, code_.add([this](x86::Regs& r) { int10(r); }));
    m_.set_vector(0x16, code_.add([this](x86::Regs& r) { int16(r); }));
    m_.set_vector(0x1A, code_.add([this](x86::Regs& r) { int1a(r); }));
    m_.set_vector(0x11, code_.add([this](x86::Regs& r) { int11(r); }));
    m_.set_vector(0x13, code_.add([this](x86::Regs& r) { int13(r); }));
    m_.set_vector(0x17, code_.add([this](x86::Regs& r) { int17(r); }));
    // A restart is recorded and not carried out. The warm-boot word is read at that moment, so it
    // must be set before the entry is called.
    m_.bind(RESET_ENTRY, [this](x86::Regs&) { restarts_.push_back(m_.memory().read16_phys(BDA_WARM_BOOT)); });
    install_system_config();
    x86::Memory& mem = m_.memory();
    mem.write16_phys(BDA_EQUIPMENT, 0x0021);  // 80-column colour display, a floppy drive
    // Must follow the write of the equipment word, because it changes the printer bits inside that
    // word: 0021h becomes 4021h.
    set_printers(1);
    mem.write8_phys(BDA_VIDEO_MODE, mode_);
    mem.write16_phys(BDA_COLUMNS, 80);
    mem.write16_phys(BDA_PAGE_SIZE, TEXT_PAGE_BYTES);
    mem.write16_phys(BDA_CURSOR_SHAPE, 0x0607);
    mem.write8_phys(BDA_ROWS_MINUS_ONE, uint8_t(rows_ - 1));
    for (unsigned page = 0; page < 8; ++page)
        for (unsigned i = 0; i < 80 * 25; ++i) mem.write16_phys(cell(i / 80, i % 80, page), 0x0720);
    // Head and tail are offsets from the start of the BIOS data area, and equal values mean an
    // empty buffer.
    mem.write16_phys(BDA_KBD_HEAD, uint16_t(BDA_KBD_BUFFER - BDA));
    mem.write16_phys(BDA_KBD_TAIL, uint16_t(BDA_KBD_BUFFER - BDA));
}

uint32_t Bios::tick_count() const { return m_.memory().read32_phys(BDA_TICKS); }

void Bios::int08(x86::Regs&) {
    x86::Memory& mem = m_.memory();
    uint32_t t = mem.read32_phys(BDA_TICKS) + 1;
    // At the day's end the count restarts at 0 and the midnight flag is set, so that the next int
    // 1Ah AH=00h can report the new day.
    if (t >= TICKS_PER_DAY) {
        t = 0;
        mem.write8_phys(BDA_MIDNIGHT, 1);
    }
    mem.write32_phys(BDA_TICKS, t);
    x86::Regs user;
    // The user's tick handler runs before the end-of-interrupt is sent, so the timer interrupt is
    // still in service while it works.
    m_.interrupt(0x1C, user);
    m_.ports().out8(0x20, 0x20);
}

// The shift keys change the shift flags and give no key; Ctrl+Alt+Del restarts the machine (a warm boot).
void Bios::int09(x86::Regs&) {
    x86::Memory& mem = m_.memory();
    uint8_t scan = m_.ports().in8(0x60);
    m_.ports().out8(0x20, 0x20);
    uint8_t code = scan & 0x7F;
    // Bit 7 marks a release: 1Eh is 'a' going down and 9Eh is it coming up. An E0h prefix also has
    // the bit set and is dropped as a release, so an extended key acts like the plain key with the
    // same code.
    bool make = !(scan & 0x80);
    uint8_t shift = code == 0x36 ? SHIFT_RIGHT : code == 0x2A ? SHIFT_LEFT : code == 0x1D ? SHIFT_CTRL : code == 0x38 ? SHIFT_ALT : 0;
    uint8_t flags = mem.read8_phys(BDA_SHIFT_FLAGS);
    if (shift) {
        // Both press and release matter for these keys, so they are handled before releases are
        // discarded.
        mem.write8_phys(BDA_SHIFT_FLAGS, make ? uint8_t(flags | shift) : uint8_t(flags & ~shift));
        return;
    }
    if (!make) return;
    if (code == 0x53 && (flags & SHIFT_CTRL) && (flags & SHIFT_ALT)) {
        // The reset entry reads this word, so it is written before the call.
        mem.write16_phys(BDA_WARM_BOOT, WARM_BOOT);
        x86::Regs r;
        m_.call(RESET_ENTRY, r);
        return;
    }
    // The scan code goes in the high byte and the character in the low byte: 'a' is stored as
    // 1E61h.
    store_key(uint16_t(scan << 8 | ascii_of(scan)));
}

void Bios::store_key(uint16_t key) {
    x86::Memory& mem = m_.memory();
    uint16_t tail = mem.read16_phys(BDA_KBD_TAIL);
    uint16_t next = uint16_t(tail + 2);
    if (next >= BDA_KBD_END - BDA) next = uint16_t(BDA_KBD_BUFFER - BDA);
    // One slot stays free, because a completely filled ring would have head equal to tail and look
    // empty.
    if (next == mem.read16_phys(BDA_KBD_HEAD)) return;  // buffer full: the key is lost, as on a PC
    mem.write16_phys(BDA + tail, key);
    mem.write16_phys(BDA_KBD_TAIL, next);
}

// Looks at the oldest key without removing it; moving the head is left to the caller. `key` is
// unchanged when the buffer is empty.
bool Bios::key_waiting(uint16_t& key) const {
    const x86::Memory& mem = m_.memory();
    uint16_t head = mem.read16_phys(BDA_KBD_HEAD);
    if (head == mem.read16_phys(BDA_KBD_TAIL)) return false;
    key = mem.read16_phys(BDA + head);
    return true;
}

void Bios::int16(x86::Regs& r) {
    uint16_t key = 0;
    switch (r.ah()) {
    case 0x00:
    case 0x10: {
        // Waits as the BIOS would, letting virtual time pass until the keyboard interrupt brings a key. A day
        // of virtual time without one means the scenario never provides it.
        uint64_t give_up = m_.clock().now() + 86400 * x86::Clock::SECOND;
        // Running the next clock event is what lets a scheduled key press arrive. The wait throws
        // when no event is left or the time limit has passed, so it can't hang.
        while (!key_waiting(key))
            if (!m_.clock().run_next() || m_.clock().now() > give_up)
                throw std::runtime_error("int 16h waits for a key that never comes");
        // Moving the head removes the key, wrapping at the buffer's end. The check functions 01h
        // and 11h skip this step, so the same key can be read again.
        uint16_t head = uint16_t(m_.memory().read16_phys(BDA_KBD_HEAD) + 2);
        if (head >= BDA_KBD_END - BDA) head = uint16_t(BDA_KBD_BUFFER - BDA);
        m_.memory().write16_phys(BDA_KBD_HEAD, head);
        r.set_ax(key);
        break;
    }
    case 0x01:
    case 0x11:
        if (key_waiting(key)) {
            r.set_ax(key);
            // Zero clear means that AX holds a key; with zero set AX is left alone.
            r.set_zero(false);
        } else {
            r.set_zero(true);
        }
        break;
    default:
        break;
    }
}

void Bios::int10(x86::Regs& r) {
    // Recorded before the switch, so the entry holds the caller's registers and not the answers.
    video_calls_.push_back({r.ax(), r.bx(), r.cx(), r.dx()});
    switch (r.ah()) {
    case 0x00:
        // Bit 7 of AL asks for the screen to be kept and isn't part of the mode: 83h selects mode
        // 3 without clearing. The mode is stored first because cell picks the video segment from
        // it.
        mode_ = r.al() & 0x7F;
        rows_ = 25;
        m_.memory().write8_phys(BDA_VIDEO_MODE, mode_);
        m_.memory().write8_phys(BDA_ROWS_MINUS_ONE, uint8_t(rows_ - 1));
        m_.memory().write8_phys(BDA_ACTIVE_PAGE, 0);
        for (unsigned page = 0; page < 8; ++page) set_cursor(page, 0, 0);
        if (!(r.al() & 0x80) && (mode_ <= 3 || mode_ == 7))
            for (unsigned i = 0; i < 80 * 25; ++i) m_.memory().write16_phys(cell(i / 80, i % 80, 0), 0x0720);
        break;
    case 0x01:
        m_.memory().write16_phys(BDA_CURSOR_SHAPE, r.cx());
        break;
    case 0x02:
        // The mask keeps the page within the eight cursor words.
        set_cursor(r.bh() & 7, r.dh(), r.dl());
        break;
    case 0x03: {
        auto [row, col] = cursor(r.bh() & 7);
        r.set_dh(uint8_t(row));
        r.set_dl(uint8_t(col));
        r.set_cx(cursor_shape());
        break;
    }
    case 0x05:
        m_.memory().write8_phys(BDA_ACTIVE_PAGE, r.al() & 7);
        break;
    case 0x08: {
        auto [row, col] = cursor(r.bh() & 7);
        // The cell is read as one word, which puts the attribute in AH and the character in AL.
        r.set_ax(m_.memory().read16_phys(cell(row, col, r.bh() & 7)));
        break;
    }
    case 0x09: {
        auto [row, col] = cursor(r.bh() & 7);
        // Writes CX copies running on from row to row, but stops at the end of the screen. The
        // cursor doesn't move.
        for (unsigned i = 0, at = row * 80 + col; i < r.cx() && at < 80 * rows_; ++i, ++at)
            m_.memory().write16_phys(cell(at / 80, at % 80, r.bh() & 7), uint16_t(r.bl() << 8 | r.al()));
        break;
    }
    case 0x0E:
        teletype_.push_back(char(r.al()));
        teletype_to_screen(r.al());
        break;
    case 0x0F:
        r.set_al(mode_);
        r.set_ah(80);
        r.set_bh(m_.memory().read8_phys(BDA_ACTIVE_PAGE));
        break;
    case 0x11:
        // The 8-line font sets the row count from the scan lines chosen earlier: 400 give 50 rows,
        // and 350 give 43 because the remainder is dropped.
        if (r.al() == 0x12) rows_ = scan_lines_ / 8;
        m_.memory().write8_phys(BDA_ROWS_MINUS_ONE, uint8_t(rows_ - 1));
        if (r.al() == 0x30) {
            // Character height by whole division: 400 lines in 25 rows give 16, and 350 in 43 give
            // 8.
            r.set_cx(uint16_t(scan_lines_ / rows_));
            r.set_dl(uint8_t(rows_ - 1));
        }
        break;
    case 0x12:
        if (r.bl() == 0x10) {  // EGA information: the monitor (BH 1: monochrome) and 256 KB of memory
            r.set_bh(mono_monitor_ ? 1 : 0);
            r.set_bl(3);
            r.set_cx(0);
        }
        if (r.bl() == 0x30 && r.al() <= 2) {
            static constexpr unsigned lines[] = {200, 350, 400};
            // Takes effect on the rows at a later AH=11h AL=12h; until then rows_ stays as it is.
            // AL=12h tells the caller that the choice was accepted, and a selector above 2 leaves
            // AL unchanged.
            scan_lines_ = lines[r.al()];
            r.set_al(0x12);
        }
        break;
    default:
        break;
    }
}

// Two bytes per cell, character first: row 1, column 2 of page 0 in a colour mode is B8000h + 82 *
// 2 = B80A4h. Nothing is range-checked, so callers must pass a position on the screen.
uint32_t Bios::cell(unsigned row, unsigned col, unsigned page) const {
    uint32_t base = mode_ == 7 ? 0xB0000 : 0xB8000;
    return base + page * TEXT_PAGE_BYTES + (row * 80 + col) * 2;
}

uint8_t Bios::char_at(unsigned row, unsigned col, unsigned page) const { return m_.memory().read8_phys(cell(row, col, page)); }

uint8_t Bios::attribute_at(unsigned row, unsigned col, unsigned page) const {
    return m_.memory().read8_phys(cell(row, col, page) + 1);
}

std::pair<unsigned, unsigned> Bios::cursor(unsigned page) const {
    uint16_t v = m_.memory().read16_phys(BDA_CURSOR_POSITIONS + 2 * page);
    // The row is in the high byte: 184Fh is row 24, column 79.
    return {v >> 8, v & 0xFF};
}

uint16_t Bios::cursor_shape() const { return m_.memory().read16_phys(BDA_CURSOR_SHAPE); }

void Bios::set_cursor(unsigned page, unsigned row, unsigned col) {
    m_.memory().write16_phys(BDA_CURSOR_POSITIONS + 2 * page, uint16_t(row << 8 | col));
}

// Teletype output on the active page: CR, LF, backspace and bell act, everything else is drawn; the screen
// scrolls up at the bottom.
void Bios::teletype_to_screen(uint8_t c) {
    x86::Memory& mem = m_.memory();
    unsigned page = mem.read8_phys(BDA_ACTIVE_PAGE);
    auto [row, col] = cursor(page);
    switch (c) {
    case '\r': col = 0; break;
    case '\n': ++row; break;
    case 0x08: if (col) --col; break;
    case 0x07: beep(); break;
    default:
        // Writes the character byte alone, so the cell keeps the colour it had.
        mem.write8_phys(cell(row, col, page), c);
        if (++col == 80) {
            col = 0;
            ++row;
        }
        break;
    }
    // Both a line feed and a wrap at column 80 can move past the last row. Rows are copied from
    // the top down, so a row is read before it is overwritten; then the bottom row is blanked and
    // the cursor stays on it.
    if (row >= rows_) {
        for (unsigned r = 1; r < rows_; ++r)
            for (unsigned x = 0; x < 80; ++x) mem.write16_phys(cell(r - 1, x, page), mem.read16_phys(cell(r, x, page)));
        for (unsigned x = 0; x < 80; ++x) mem.write16_phys(cell(rows_ - 1, x, page), 0x0720);
        row = rows_ - 1;
    }
    set_cursor(page, row, col);
}

void Bios::beep() {
    constexpr uint16_t DIVISOR = 1331;  // 896 Hz
    constexpr uint64_t LENGTH_NS = 31 * x86::Clock::SECOND / 64;
    x86::PortBus& ports = m_.ports();
    ports.out8(0x43, 0xB6);
    // The timer expects the low byte of the divisor first: 1331 is 0533h, so 33h and then 05h.
    ports.out8(0x42, uint8_t(DIVISOR));
    ports.out8(0x42, uint8_t(DIVISOR >> 8));
    ports.out8(0x61, uint8_t(ports.in8(0x61) | 0x03));
    // The caller doesn't wait: the sound is switched off by a clock event about 0.48 seconds
    // later. The port is read again then, so changes made to its other bits in between survive.
    m_.clock().schedule_in(LENGTH_NS, [this] { m_.ports().out8(0x61, uint8_t(m_.ports().in8(0x61) & ~0x03)); });
}

void Bios::set_printers(unsigned count) {
    x86::Memory& mem = m_.memory();
    static constexpr uint16_t ports[] = {0x378, 0x278, 0x3BC};
    // Ports past the count are cleared, which is how int 17h recognises a missing printer.
    for (unsigned i = 0; i < 3; ++i) mem.write16_phys(BDA_PRINTER_PORTS + 2 * i, i < count ? ports[i] : 0);
    uint16_t eq = mem.read16_phys(BDA_EQUIPMENT);
    // Bits 14 and 15 hold the number of printers. The limit of 3 keeps a larger count within them:
    // 4 << 14 would lose its value in the 16-bit word.
    mem.write16_phys(BDA_EQUIPMENT, uint16_t((eq & 0x3FFF) | (std::min(count, 3u) << 14)));
}

void Bios::int11(x86::Regs& r) { r.set_ax(m_.memory().read16_phys(BDA_EQUIPMENT)); }

// No disk drives are behind this BIOS: reset and status succeed, everything else fails as for a missing drive.
void Bios::int13(x86::Regs& r) {
    bool ok = r.ah() == 0x00 || r.ah() == 0x01;
    r.set_ah(ok ? 0x00 : 0x80);
    r.set_carry(!ok);
}

// A printer whose port word is set takes every byte at once: status 90h (not busy, selected). Printing to a
// port without a printer times out (01h); its status is 30h (out of paper, not selected).
void Bios::int17(x86::Regs& r) {
    unsigned port = r.dx();
    // The range test comes first, so a larger DX neither reads beyond the three port words nor
    // indexes printed_.
    bool present = port < 3 && m_.memory().read16_phys(BDA_PRINTER_PORTS + 2 * port) != 0;
    switch (r.ah()) {
    case 0x00:
        if (present) printed_[port].push_back(char(r.al()));
        r.set_ah(present ? 0x90 : 0x01);
        break;
    case 0x01:
    case 0x02:
        r.set_ah(present ? 0x90 : 0x30);
        break;
    default:
        break;
    }
}

void Bios::int1a(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    switch (r.ah()) {
    case 0x00: {
        uint32_t t = mem.read32_phys(BDA_TICKS);
        r.set_cx(uint16_t(t >> 16));
        r.set_dx(uint16_t(t));
        r.set_al(mem.read8_phys(BDA_MIDNIGHT));
        // Reading the time clears the flag, so a passed midnight is reported to one caller.
        mem.write8_phys(BDA_MIDNIGHT, 0);
        break;
    }
    case 0x01:
        mem.write32_phys(BDA_TICKS, uint32_t(r.cx()) << 16 | r.dx());
        mem.write8_phys(BDA_MIDNIGHT, 0);
        break;
    case 0x02:
        // A clock whose time is not valid makes the call fail and leaves the registers as they were.
        if (!(from_port(m_, 0x0D) & 0x80)) {
            r.set_carry(true);
            break;
        }
        // Hours, minutes and seconds are passed on as the clock holds them, without conversion.
        r.set_ch(from_port(m_, 0x04));
        r.set_cl(from_port(m_, 0x02));
        r.set_dh(from_port(m_, 0x00));
        r.set_dl(0);
        r.set_carry(false);
        break;
    default:
        break;
    }
}

} // namespace bios
