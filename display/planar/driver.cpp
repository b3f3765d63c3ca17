/*
 * Sets up the display driver inside the kernel, switches the display between text and graphics,
 * and answers screen-switch notifications. Construction builds the code and data segments and the
 * exports; vga_driver_load then records the machine's abilities, which ENABLE uses when it reports
 * capabilities or starts the display. ENABLE hooks INT 2Fh and sets the graphics mode, and DISABLE
 * undoes both from the values saved at the first ENABLE. Between them, the INT 2Fh handler changes
 * screen_enabled_, which gates screen drawing, and switch_state_ holds the hook and
 * critical-section flags.
 */
#include "display/planar/driver.h"

#include "display/planar/gdiinfo.h"
#include "display/planar/interrupts.h"
#include "platform/win16/gdi_records.h"

#include <array>

namespace planar {

namespace {

// The equipment byte in the BIOS data area; bits 4 and 5 give the initial video mode, and both set
// means monochrome.
constexpr uint32_t BDA_EQUIPMENT = 0x410;
constexpr uint8_t EQUIPMENT_MONO = 0x30, EQUIPMENT_BIT4 = 0x10;

// Palette registers 0 to 15, then the overscan register.
constexpr std::array<uint8_t, PlanarDriver::PALETTE_TABLE_BYTES> PALETTE_REGISTERS = {
    0x00, 0x0C, 0x0A, 0x0E, 0x31, 0x15, 0x23, 0x07, 0x0F, 0x24, 0x12, 0x36, 0x09, 0x2D, 0x1B, 0x3F, 0x00};

} // namespace

PlanarDriver::PlanarDriver(win16::Kernel& kernel, Build build)
    : kernel_(kernel), m_(kernel.machine()), build_(build), traits_(traits(build)),
      vga_(kernel.machine(), traits(build).reserved_base), link_(kernel.machine().ports()),
      cursor_(kernel.machine(), link_, traits_) {
    // The segment is allocated as data, then reached through a second selector that
    // PrestoChangoSelector turns into a code selector. Code can be called through it but not
    // written, so later changes go through code_alias_write.
    code_handle_ = kernel_.GlobalAlloc(win16::GMEM_FIXED | win16::GMEM_ZEROINIT, 0x1000);
    code_sel_ = kernel_.PrestoChangoSelector(code_handle_, kernel_.AllocSelector(code_handle_));
    data_sel_ = kernel_.GlobalAlloc(win16::GMEM_FIXED | win16::GMEM_ZEROINIT, DATA_BYTES);
    code_.emplace(m_, code_sel_, 0x100);
    int2f_entry_ = code_->add([this](x86::Regs& r) { vga_int2f_handler(r); });
    code_alias_write(PALETTE_TABLE, PALETTE_REGISTERS);
    vga_.set_screen(kernel_.A000H());
    module_ = kernel_.register_module(traits_.module_name);
    kernel_.set_module_instance(module_, data_sel_);
    add_exports();
    // Whether soft_cursor_ exists is settled here once, and every cursor entry chooses its
    // implementation by it. The hooks let the software cursor hold off screen switches while it
    // draws.
    if (traits_.software_cursor)
        soft_cursor_.emplace(m_, kernel_.A000H(), traits_,
                             VgaSoftCursor::Hooks{[this] { return vga_screen_enabled(); },
                                                  [this] { enter_switch_critical(); },
                                                  [this] { leave_switch_critical(); }});
}

// Unloading takes the driver's code out of the machine.
PlanarDriver::~PlanarDriver() {
    // The vector must be given back before the entry it points to is unbound, or the next INT 2Fh
    // would reach an entry that no longer exists.
    vga_unhook_int2f();
    m_.unbind(int2f_entry_);
    for (x86::FarPtr e : exports_) m_.unbind(e);
    kernel_.unregister_module(module_);
}

// The temporary data alias is freed at once, so each write costs a selector only for its duration.
// Returns the offset it was given.
uint16_t PlanarDriver::code_alias_write(uint16_t offset, std::span<const uint8_t> bytes) {
    uint16_t alias = kernel_.AllocCStoDSAlias(code_sel_);
    kernel_.memory().write_bytes({alias, offset}, bytes);
    kernel_.FreeSelector(alias);
    return offset;
}

x86::Regs PlanarDriver::int10(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
    x86::Regs r;
    r.set_ax(ax);
    r.set_bx(bx);
    r.set_cx(cx);
    r.set_dx(dx);
    // BIOS calls that take a table expect it at ES:DX; with ES on the code segment, callers pass
    // only an offset, as load_palette_registers does.
    r.es = code_sel_;
    m_.interrupt(0x10, r);
    return r;
}

x86::Regs PlanarDriver::int2f(uint16_t ax) {
    x86::Regs r;
    r.set_ax(ax);
    m_.interrupt(0x2F, r);
    return r;
}

x86::FarPtr PlanarDriver::text_entry(unsigned which) const {
    // The low bit of `which` picks one of two adjacent far pointers. They are filled in by
    // bind_text_entries, so vga_driver_load has to run first.
    return x86::FarPtr::from_dword(kernel_.memory().read32({code_sel_, uint16_t(TEXT_ENTRIES + 4 * (which & 1))}));
}

// The BITMAP-shaped record of all addressable lines that the screen saves copy through.
void PlanarDriver::write_screen_header() {
    uint16_t sel = kernel_.A000H();
    win16::BITMAP h{};
    // A nonzero first word marks the record as the screen, the same test that draw_target makes.
    h.bmType = sel;
    h.bmWidth = traits_.width;
    h.bmHeight = traits_.header_lines;
    h.bmWidthBytes = traits_.bytes_per_line;
    h.bmPlanes = 4;
    h.bmBitsPixel = 1;
    h.bmBits = x86::FarPtr{sel, 0}.to_dword();
    uint16_t alias = kernel_.AllocCStoDSAlias(code_sel_);
    kernel_.memory().write<win16::BITMAP>({alias, SCREEN_HEADER}, h);
    kernel_.FreeSelector(alias);
}

uint16_t PlanarDriver::vga_driver_load() {
    // The flags come first, because bind_text_entries and protected-mode choices in ENABLE depend
    // on them.
    winflags_ = kernel_.WINFLAGS();
    vga_check_video_memory();
    bind_text_entries();
    if (traits_.software_cursor) record_dos_version();
    return 1;
}

// The thresholds of the screen-switch critical section in real mode, both against the DOS version.
void PlanarDriver::record_dos_version() {
    x86::Regs r;
    r.set_ax(0x3000);
    m_.interrupt(0x21, r);
    // DOS returns the major version in AL and the minor in AH; swapping them makes versions
    // comparable as numbers. DOS 3.10 gives AL = 3 and AH = 0Ah, hence 030Ah.
    const uint16_t version = uint16_t(r.al() << 8 | r.ah());
    if (version >= 0x030A) switch_state_ |= SWITCH_DOS_310;
    if (version >= 0x1000) switch_state_ |= SWITCH_DOS_1600;
}

// Around each drawing and erasing of the V01 build's cursor: no screen switch meanwhile.
void PlanarDriver::enter_switch_critical() {
    // The flag makes vga_int2f_handler refuse a switch, and it is set before the outside is told.
    // It is a single bit, not a count, so enter and leave do not nest. In real mode below DOS 3.10
    // nothing is done.
    if (protected_mode()) {
        switch_state_ |= SWITCH_CRITICAL;
        int2f(0x4003);
    } else if (switch_state_ & SWITCH_DOS_310) {
        switch_state_ |= SWITCH_CRITICAL;
        if (switch_state_ & SWITCH_DOS_1600) screen_switch_enable(0);
    }
}

void PlanarDriver::leave_switch_critical() {
    // The flag is read before it is cleared, so that real mode re-enables switching only if the
    // matching enter had set it.
    const bool held = switch_state_ & SWITCH_CRITICAL;
    switch_state_ &= uint8_t(~SWITCH_CRITICAL);
    if (protected_mode()) int2f(0x4004);
    else if (held && (switch_state_ & SWITCH_DOS_1600)) screen_switch_enable(0xFFFF);
}

// KEYBOARD's ScreenSwitchEnable(enable): the argument word on the caller's stack.
void PlanarDriver::screen_switch_enable(uint16_t enable) {
    x86::FarPtr entry = kernel_.GetProcAddress(kernel_.GetModuleHandle("KEYBOARD"), "ScreenSwitchEnable");
    // Without the export or a known caller's stack the request is dropped silently.
    if (entry.is_null() || stack_.ss == 0) return;
    x86::Regs r;
    r.ss = stack_.ss;
    // Makes room for one argument word below the caller's stack pointer; stack_ itself is not
    // changed.
    r.set_sp(uint16_t(stack_.sp - 2));
    kernel_.memory().write16({r.ss, r.sp()}, enable);
    m_.call(entry, r);
}

// With a software cursor the host cursor gets none of these calls, so the two never show at once.
void PlanarDriver::SETCURSOR(x86::FarPtr lpCursorShape) {
    if (soft_cursor_) soft_cursor_->SETCURSOR(lpCursorShape);
    else cursor_.SETCURSOR(lpCursorShape);
}

void PlanarDriver::MOVECURSOR(int16_t absX, int16_t absY) {
    if (soft_cursor_) soft_cursor_->MOVECURSOR(absX, absY);
    else cursor_.MOVECURSOR(absX, absY);
}

// The host draws its own cursor, so only the software one has anything to do here.
void PlanarDriver::CHECKCURSOR() {
    if (soft_cursor_) soft_cursor_->CHECKCURSOR();
}

void PlanarDriver::vga_cursor_exclude(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    if (soft_cursor_) soft_cursor_->vga_cursor_exclude(left, top, right, bottom);
    else cursor_.vga_cursor_exclude(left, top, right, bottom);
}

void PlanarDriver::vga_cursor_unexclude() {
    if (soft_cursor_) soft_cursor_->vga_cursor_unexclude();
    else cursor_.vga_cursor_unexclude();
}

// Less than 256 KB of video memory leaves no room for the screen saves below the visible lines.
void PlanarDriver::vga_check_video_memory() {
    x86::Regs r = int10(0x1200, 0x0010);
    // The BIOS returns the memory size in BL as 0 to 3, for 64 to 256 KB. Clearing the bit in
    // raster_mask_ affects both the capabilities ENABLE reports and the save flag
    // vga_physical_enable writes.
    if ((r.bl() & 3) != 3) raster_mask_ &= uint16_t(~RC_SAVEBITMAP);
    write_screen_header();
}

// The 386 protected-mode text path, or the other one.
void PlanarDriver::bind_text_entries() {
    // Both flags are required: a 386 in real mode takes the other path. ENABLE repeats this test
    // so that the reported text abilities match the bound entries.
    bool path386 = (winflags_ & win16::Kernel::WF_PMODE) && (winflags_ & win16::Kernel::WF_CPU386);
    uint16_t first = path386 ? ORD_PEXTTEXTOUT : ORD_REXTTEXTOUT;
    std::array<uint8_t, 8> entries{};
    for (unsigned i = 0; i < 2; ++i) {
        uint32_t p = kernel_.GetProcAddress(module_, uint16_t(first + i)).to_dword();
        // Far pointers are stored low byte first, offset before selector, as text_entry reads them
        // back.
        for (unsigned k = 0; k < 4; ++k) entries[4 * i + k] = uint8_t(p >> (8 * k));
    }
    code_alias_write(TEXT_ENTRIES, entries);
}

uint16_t PlanarDriver::ENABLE(x86::FarPtr lpDevice, uint16_t style, x86::FarPtr, x86::FarPtr, x86::FarPtr) {
    x86::Memory& mem = kernel_.memory();
    // Bit 0 of the style asks only for the device's capabilities; the hardware is left alone and
    // the number of bytes written is returned.
    if (style & 1) {
        auto g = gdiinfo_template(build_);
        uint16_t text = uint16_t(g[GDIINFO_TEXT] | g[GDIINFO_TEXT + 1] << 8);
        uint16_t raster = uint16_t(g[GDIINFO_RASTER] | g[GDIINFO_RASTER + 1] << 8);
        bool path386 = (winflags_ & win16::Kernel::WF_PMODE) && (winflags_ & win16::Kernel::WF_CPU386);
        if (!path386) {
            text &= uint16_t(~TC_EA_DOUBLE);
            raster &= uint16_t(~RC_BIGFONT);
        }
        // Save-bitmap support found missing at load is removed here, whichever text path is in
        // use.
        raster &= raster_mask_;
        g[GDIINFO_TEXT] = uint8_t(text);
        g[GDIINFO_TEXT + 1] = uint8_t(text >> 8);
        g[GDIINFO_RASTER] = uint8_t(raster);
        g[GDIINFO_RASTER + 1] = uint8_t(raster >> 8);
        mem.write_bytes(lpDevice, g);
        return GDIINFO_SIZE;
    }
    auto p = pdevice_template(build_);
    uint16_t sel = kernel_.A000H();
    // The template cannot know the video selector, so it is patched into both places that hold it.
    for (uint16_t at : {PDEVICE_SELECTOR, PDEVICE_BITS_SEL}) {
        p[at] = uint8_t(sel);
        p[at + 1] = uint8_t(sel >> 8);
    }
    mem.write_bytes(lpDevice, p);
    // The hook goes in before the mode is set, so the handler is in place when vga_physical_enable
    // issues 4000h. If the mode fails, enable_failed takes the hook out again.
    vga_hook_int2f();
    return vga_physical_enable(lpDevice);
}

void PlanarDriver::vga_hook_int2f() {
    if (repaint_entry_.is_null())
        repaint_entry_ = kernel_.GetProcAddress(kernel_.GetModuleHandle("USER"), USER_REPAINT_ORDINAL);
    // Hooking twice would save this driver's own entry as the previous handler, and forwarded
    // calls would then loop into themselves.
    if (switch_state_ & SWITCH_HOOKED) return;
    InterruptsOff off(m_);
    switch_state_ |= SWITCH_HOOKED;
    x86::Regs r;
    r.set_ax(0x352F);
    m_.interrupt(0x21, r);
    uint32_t old = x86::FarPtr{r.es, r.bx()}.to_dword();
    // The old vector is stored before the new one is installed, because the handler needs it for
    // the first call it passes on.
    code_alias_write(OLD_INT2F, std::array<uint8_t, 4>{uint8_t(old), uint8_t(old >> 8), uint8_t(old >> 16),
                                                       uint8_t(old >> 24)});
    r = {};
    r.set_ax(0x252F);
    r.ds = int2f_entry_.seg;
    r.set_dx(int2f_entry_.off);
    m_.interrupt(0x21, r);
}

void PlanarDriver::vga_unhook_int2f() {
    // A repeated call does nothing, so DISABLE, a failed enable and the destructor can each call
    // it.
    if (!(switch_state_ & SWITCH_HOOKED)) return;
    InterruptsOff off(m_);
    switch_state_ &= uint8_t(~SWITCH_HOOKED);
    x86::FarPtr old = x86::FarPtr::from_dword(kernel_.memory().read32({code_sel_, OLD_INT2F}));
    x86::Regs r;
    r.set_ax(0x252F);
    r.ds = old.seg;
    r.set_dx(old.off);
    m_.interrupt(0x21, r);
}

// A second ENABLE without DISABLE keeps the selector, the text rows and the equipment byte of the first, so
// that DISABLE still gives back the text screen Windows started from.
uint16_t PlanarDriver::vga_physical_enable(x86::FarPtr lpDevice) {
    x86::Memory& mem = kernel_.memory();
    // The selector doubles as the mark of an enabled display: 0 means the text screen's values
    // have not been saved yet.
    bool first = blt_alias_ == 0;
    if (first) blt_alias_ = kernel_.AllocSelector(0);
    write_screen_header();
    mem.write8(lpDevice + PDEVICE_TEXT_MODE, 3);
    if (first) {
        // The BIOS returns the last row's number, so 24 becomes 25. That standard count is stored
        // as 0, which tells vga_physical_disable that no small font has to be reloaded.
        uint8_t rows = uint8_t(int10(0x1130, 0x0000).dl() + 1);
        text_rows_ = rows == 25 ? 0 : rows;
        saved_equipment_ = mem.read8_phys(BDA_EQUIPMENT);
        // With bit 4 cleared, a monochrome setting of 30h becomes 20h, 80-column colour, so the
        // BIOS accepts a colour mode.
        mem.write8_phys(BDA_EQUIPMENT, uint8_t(saved_equipment_ & ~EQUIPMENT_BIT4));
    }
    int10(traits_.bios_mode);
    // Setting a mode returns no error, so the current mode is read back to see whether it took.
    if (int10(0x0F00).al() != traits_.bios_mode) {
        enable_failed();
        return 0;
    }
    screen_enabled_ = 0xFF;
    // Setting the mode reloads the palette, so the driver's own values can only follow it.
    load_palette_registers();
    // Sets two DAC registers, with red in DH, green in CH and blue in CL. The palette table sends
    // colour 7 to DAC register 7 and colour 8 to register 15, so these are the two greys.
    int10(0x1010, 7, 0x2223, 0x2100);
    int10(0x1010, 15, 0x3132, 0x3000);
    vga_.vga_reset_state();
    vga_.write_reserved(RSV_FLAGS, (raster_mask_ & RC_SAVEBITMAP) ? SAVE_AVAILABLE : 0);
    if (protected_mode()) int2f(0x4000);
    return 1;
}

// A mode that cannot be set leaves nothing behind: the equipment byte, the selector and the hook go back.
void PlanarDriver::enable_failed() {
    kernel_.memory().write8_phys(BDA_EQUIPMENT, saved_equipment_);
    kernel_.FreeSelector(blt_alias_);
    blt_alias_ = 0;
    vga_unhook_int2f();
}

void PlanarDriver::load_palette_registers() { int10(0x1002, 0, 0, PALETTE_TABLE); }

uint16_t PlanarDriver::DISABLE(x86::FarPtr lpDevice) {
    // Text mode returns first, while the handler is still hooked; the hook goes last.
    vga_physical_disable(lpDevice);
    if (protected_mode()) int2f(0x4007);
    vga_unhook_int2f();
    return 0xFFFF;
}

void PlanarDriver::vga_physical_disable(x86::FarPtr lpDevice) {
    x86::Memory& mem = kernel_.memory();
    if (blt_alias_) kernel_.FreeSelector(blt_alias_);
    blt_alias_ = 0;
    mem.write8_phys(BDA_EQUIPMENT, saved_equipment_);
    screen_enabled_ = 0;
    // The display started as monochrome, so its own text mode 7 is set and the row handling below
    // does not apply.
    if ((saved_equipment_ & EQUIPMENT_MONO) == EQUIPMENT_MONO) {
        int10(0x0007);
        return;
    }
    // Selects 350 scan lines for the next mode set, so it must precede that call. With the 8-line
    // font loaded below, 350 / 8 gives the 43 rows.
    if (text_rows_ == 43) int10(0x1201, 0x0030);
    // The mode is the one vga_physical_enable stored in the device record.
    int10(uint16_t(mem.read8(lpDevice + PDEVICE_TEXT_MODE)));
    if (text_rows_ != 0) {
        int10(0x1112, 0x0000);
        int10(0x0100, 0, 0x0607);
    }
}

// The display notifications of the virtual display device. 4001h, 4002h, 4005h and 4006h are the driver's
// and end here with the carry flag clear; every other call goes on to the previous handler unchanged.
void PlanarDriver::vga_int2f_handler(x86::Regs& r) {
    // Row n serves call 4001h + n, and its steps run left to right. The two empty rows stand for
    // 4003h and 4004h, which are passed on before the table is used; they keep the index simple.
    static constexpr SwitchTables TABLES[6] = {
        {nullptr, nullptr, &PlanarDriver::vga_switch_background_end},
        {&PlanarDriver::vga_switch_request_repaint, &PlanarDriver::vga_switch_foreground_registers,
         &PlanarDriver::vga_switch_foreground_end},
        {nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr},
        {nullptr, &PlanarDriver::vga_switch_save_registers, nullptr},
        {nullptr, &PlanarDriver::vga_switch_restore_registers, nullptr},
    };
    uint16_t ax = r.ax();
    if (ax != 0x4001 && ax != 0x4002 && ax != 0x4005 && ax != 0x4006) {
        m_.call(x86::FarPtr::from_dword(kernel_.memory().read32({code_sel_, OLD_INT2F})), r);
        return;
    }
    if (switch_state_ & SWITCH_CRITICAL) {  // the V01 cursor is being drawn: no switch now
        // Carry set refuses the switch, and no handler has run yet, so the driver's state is
        // unchanged.
        r.set_carry(true);
        return;
    }
    x86::Regs kept = r;
    const SwitchTables& t = TABLES[(r.al() & 0x0F) - 1];
    for (SwitchHandler h : {t.first, t.second, t.third})
        if (h) (this->*h)();
    // The caller gets its registers back as they came, apart from the carry flag.
    r = kept;
    r.set_carry(false);
}

void PlanarDriver::vga_switch_request_repaint() {
    if (repaint_entry_.is_null()) return;
    if (repaint_disabled_) {
        // Remembers one request however many arrive; USERREPAINTDISABLE carries it out when
        // repainting is allowed again.
        repaint_pending_ = 0xFF;
        return;
    }
    x86::Regs r;
    m_.call(repaint_entry_, r);
}

void PlanarDriver::vga_switch_background_end() {
    // Drawing is barred before the software cursor is told that the screen is gone.
    screen_enabled_ = 0;
    if (soft_cursor_) soft_cursor_->switch_to_background();
}

void PlanarDriver::vga_switch_foreground_registers() {
    load_palette_registers();
    vga_.vga_reset_state();
}

void PlanarDriver::vga_switch_foreground_end() {
    // Interrupts stay off so that a MOVECURSOR at interrupt time cannot come between enabling the
    // screen and bringing back the cursor.
    InterruptsOff off(m_);
    screen_enabled_ = 0xFF;
    if (soft_cursor_) soft_cursor_->switch_to_foreground();
}

void PlanarDriver::vga_switch_save_registers() { vga_.vga_save_state(); }

void PlanarDriver::vga_switch_restore_registers() {
    // The palette comes from the driver's table; the other registers come from the state kept by
    // vga_switch_save_registers.
    load_palette_registers();
    vga_.vga_restore_state();
}

void PlanarDriver::USERREPAINTDISABLE(uint16_t flag) {
    repaint_disabled_ = uint8_t(flag);
    // A postponed repaint runs once when the flag returns to 0. repaint_disabled_ is already 0 by
    // then, or the request would only be postponed again.
    if (repaint_disabled_ == 0 && repaint_pending_ == 0xFF) {
        vga_switch_request_repaint();
        repaint_pending_ = 0;
    }
}

} // namespace planar
