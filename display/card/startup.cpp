/*
 * Brings the display up, changes its mode and takes it down, with the host doing the real mode
 * work over the packet link. On Windows 95 builds library_entry finds the virtual display device,
 * reads the settings and sends the first mode request; the other builds start in ENABLE. ENABLE
 * checks the host's answer, then either returns the GDIINFO or starts the host mode and hooks INT
 * 2Fh, through which the display is later stopped and restarted. DISABLE undoes this and restores
 * the text mode. link_busy is raised around most host exchanges, and reenabling_ tells enable to
 * leave the saved text state and the hook alone.
 */
#include "display/card/driver.h"
#include "display/card/gdiinfo.h"
#include "display/card/host_commands.h"

#include <array>
#include <utility>

namespace card {

namespace {

constexpr const char* SECTION = "display";
constexpr const char* PROFILE = "system.ini";

constexpr uint32_t VDDFN_REGISTER = 0x80, VDDFN_RESET_DONE = 0x82, VDDFN_GET_DISPLAY_CONFIG = 0x85;
constexpr uint16_t VDD_DEVICE_ID = 0x000A, VMM_DEVICE_ID = 0x0001;
// Byte offsets into the block that VDDFN_GET_DISPLAY_CONFIG fills; X and Y are read as words, BPP
// as a byte.
constexpr uint16_t VDD_CONFIG_SIZE = 50, VDD_CONFIG_X = 24, VDD_CONFIG_Y = 26, VDD_CONFIG_BPP = 31;

bool valid_bpp(uint16_t bpp) {
    for (uint16_t v : {1, 4, 8, 16, 24, 32})
        if (bpp == v) return true;
    return false;
}

// The resolutions the 2.16 mode request names by index.
uint16_t resolution_index(uint16_t w, uint16_t h) {
    // The position in the list is the index sent to the host, so the order must not change.
    static constexpr std::pair<uint16_t, uint16_t> sizes[] = {{320, 200},   {640, 480},  {800, 600},  {1024, 768},
                                                              {1280, 1024}, {1152, 864}, {1600, 1200}};
    for (uint16_t i = 0; i < std::size(sizes); ++i)
        if (sizes[i].first == w && sizes[i].second == h) return i;
    // A size not in the list is requested as 640 x 480.
    return 1;
}

} // namespace

x86::Regs CardDriver::int2f(uint16_t ax, uint16_t bx) {
    x86::Regs r;
    r.set_ax(ax);
    r.set_bx(bx);
    m_.interrupt(0x2F, r);
    return r;
}

x86::Regs CardDriver::int10(uint16_t ax, uint16_t bx) {
    x86::Regs r;
    r.set_ax(ax);
    r.set_bx(bx);
    m_.interrupt(0x10, r);
    return r;
}

// Calls the virtual display device when there is one; without an entry point no call is made.
bool CardDriver::vdd_call(x86::Regs& r) {
    if (vdd_entry_.is_null()) return false;
    m_.call(vdd_entry_, r);
    return true;
}

uint16_t CardDriver::library_entry() {
    // Builds for Windows 3.1 do all their start-up in ENABLE.
    if (!traits_.windows95) return 1;
    x86::PortBus& ports = m_.ports();
    kernel_.GlobalPageLock(drawing_handle_);

    // INT 2Fh function 1684h returns the device's entry point in ES:DI, or 0:0 if it has none;
    // vdd_call then makes no calls.
    x86::Regs r = int2f(0x1684, VDD_DEVICE_ID);
    vdd_entry_ = {r.es, r.di()};
    ports.out16(DIAG_PORT, vdd_entry_.seg);
    ports.out16(DIAG_PORT, vdd_entry_.off);
    vm_handle_ = int2f(0x1683).bx();

    // Needs vdd_entry_ and vm_handle_, both set just above, for its call to the display device.
    load_display_settings();

    if (traits_.reset_callback) {
        x86::Regs v;
        v.eax = VDDFN_REGISTER;
        v.ebx = vm_handle_;
        v.ecx = 0x000C0000u;
        v.edx = 0xFFFFFFFFu;
        v.es = reset_callback_entry_.seg;
        v.edi = reset_callback_entry_.off;
        vdd_call(v);
        // This entry point is only written to the diagnostic port; nothing is called through it.
        r = int2f(0x1684, VMM_DEVICE_ID);
        ports.out16(DIAG_PORT, r.es);
        ports.out16(DIAG_PORT, r.di());
    }

    // Returning 0 makes the load of the library fail.
    if (!link_.find_mailbox_window()) return 0;
    put_mode_request(ModeRequest::AT_LOAD);
    link_.host_call_no_reply(HOSTCMD_MODE);
    if (traits_.load_exchange) {
        // Word 0 is 0; the rest is what the buffer holds: the mode request and the host information.
        put16(link_.packet.header, 0, 0);
        link_.packet.out_header = LOAD_EXCHANGE_SIZE;
        link_.packet.reply_header = LOAD_EXCHANGE_SIZE;
        link_.host_call_no_data(HOSTCMD_LOAD_EXCHANGE);
    }
    return 1;
}

// Only fills in the packet's header and its size; the caller sends it. The build decides whether
// the resolution goes as numbers or as an index.
void CardDriver::put_mode_request(uint16_t operation) {
    ModeRequest req{operation, settings_.width, settings_.height, settings_.bpp, settings_.palettised};
    if (traits_.mode_request == ModeRequestForm::ResolutionIndex) {
        req.encode_indexed(link_.packet.header, resolution_index(settings_.width, settings_.height));
        link_.packet.out_header = ModeRequest::INDEX_FORM_SIZE;
    } else {
        req.encode(link_.packet.header);
        link_.packet.out_header = ModeRequest::SIZE;
    }
}

// The values from system.ini come first. Unless IgnoreRegistry is set, a successful call to the
// display device replaces width, height and depth together.
void CardDriver::load_display_settings() {
    if (!traits_.windows95) return;
    uint16_t w = kernel_.GetPrivateProfileInt(SECTION, "x_resolution", 0, PROFILE);
    uint16_t h = kernel_.GetPrivateProfileInt(SECTION, "y_resolution", 0, PROFILE);
    uint16_t bpp = kernel_.GetPrivateProfileInt(SECTION, "bpp", 0, PROFILE);
    if (kernel_.GetPrivateProfileInt(SECTION, "IgnoreRegistry", 0, PROFILE) == 0) {
        x86::Regs v;
        v.eax = VDDFN_GET_DISPLAY_CONFIG;
        v.ebx = vm_handle_;
        v.ecx = VDD_CONFIG_SIZE;
        v.es = data_sel_;
        v.edi = VDD_CONFIG;
        // An EAX that still holds the function number means the call went unanswered, and
        // FFFFFFFFh is an error; in both cases the system.ini values stay.
        if (vdd_call(v) && v.eax != VDDFN_GET_DISPLAY_CONFIG && v.eax != 0xFFFFFFFFu) {
            const x86::Memory& mem = kernel_.memory();
            w = mem.read16({data_sel_, uint16_t(VDD_CONFIG + VDD_CONFIG_X)});
            h = mem.read16({data_sel_, uint16_t(VDD_CONFIG + VDD_CONFIG_Y)});
            bpp = mem.read8({data_sel_, uint16_t(VDD_CONFIG + VDD_CONFIG_BPP)});
        }
    }
    // Also covers a missing entry, which reads as 0.
    if (!valid_bpp(bpp)) bpp = 8;
    settings_ = {w, h, bpp, 0};
    // The palettised setting counts only at 8 bits a pixel, and is on when system.ini does not
    // mention it.
    if (bpp == 8) settings_.palettised = kernel_.GetPrivateProfileInt(SECTION, "palettized", 1, PROFILE);
}

uint16_t CardDriver::ENABLE(x86::FarPtr lpDevice, uint16_t style, x86::FarPtr, x86::FarPtr, x86::FarPtr) {
    uint16_t result = enable(lpDevice, style);
    // Cleared after each call, failed or not, so it has to be set again before every ENABLE that
    // is part of a mode change.
    reenabling_ = 0;
    return result;
}

uint16_t CardDriver::enable(x86::FarPtr lpDevice, uint16_t style) {
    // Windows 95 builds found the window in library_entry, and port-link builds do not look for
    // one.
    if (!traits_.windows95 && !traits_.port_link && !link_.find_mailbox_window()) return enable_failed(1);
    link_.link_busy = 1;
    link_.packet.out_header = 0;
    link_.packet.reply_header = HostInfo::SIZE;
    if (!link_.host_call_no_data(HOSTCMD_INFO)) return enable_failed(1);
    HostInfo info = HostInfo::decode(link_.packet.header);
    // A reply without the signature and one with another version get the same message.
    if (!info.signature_ok() || info.version != traits_.demanded_version) return enable_failed(2);
    if (!traits_.port_link && (info.width == 0 || info.height == 0)) return enable_failed(3);
    link_.link_busy = 0;
    std::optional<ModeClassInfo> mc = setup_mode_class(info.bpp, info.flags);
    if (!mc) return enable_failed(4);
    // A row wider than one packet could carry cannot be drawn or read back.
    if (colour_row_bytes(uint16_t(mc->pixels_per_dword - 1), info.width, mc->pixels_per_dword) >
        MAX_PACKET_ROWS_BYTES)
        return enable_failed(4);
    // Set for both styles, so a GDIINFO query also updates the driver's mode fields.
    mode_class_ = mc->mode_class;
    select_mode_routines();
    width_ = info.width;
    height_ = info.height;
    bpp_ = info.bpp;

    x86::Memory& mem = kernel_.memory();
    // Style 1 only asks for the description: the host mode is not started and INT 2Fh is not
    // hooked.
    if (style == 1) {
        mem.write_bytes(lpDevice, make_gdiinfo(build_, width_, height_, bpp_, mode_class_));
        return GDIINFO_SIZE;
    }

    mem.write16(lpDevice + PDEVICE_TYPE, 1);
    mem.write16(lpDevice + PDEVICE_WIDTH, width_);
    mem.write16(lpDevice + PDEVICE_HEIGHT, height_);
    mem.write8(lpDevice + PDEVICE_PLANES, 1);
    mem.write8(lpDevice + PDEVICE_BPP, uint8_t(bpp_));
    // DISABLE needs the text mode from before the first start. It is read before the host mode
    // starts, and kept through a mode change.
    if (!reenabling_) {
        mem.write8(lpDevice + PDEVICE_VIDEO_MODE, int10(0x0F00).al());
        // Function 1130h returns the last row's number in DL, so 24 is stored as 25.
        mem.write8(lpDevice + PDEVICE_TEXT_ROWS, uint8_t(int10(0x1130, 0x0000).dl() + 1));
    }
    if (!restart_host_mode()) return enable_failed(5);
    // Comes after the start has succeeded, so a failed ENABLE leaves the interrupt vector as it
    // was.
    if (!reenabling_) {
        hook_int2f();
        int2f(0x4000);
    }
    return 1;
}

// Takes the message number from 1 and returns 0, so that enable can pass the result straight on.
uint16_t CardDriver::enable_failed(unsigned message) {
    // The port-link builds name themselves differently and print in whatever mode is current.
    const bool port = traits_.port_link;
    const std::string text[] = {
        port ? "Display driver unable to find ARM support" : "QELDRV Display driver unable to find ARM support",
        std::string("ARM support is the wrong version; this driver is ") + (port ? "ver " : "version ") +
            traits_.version_text,
        "No Windows driver mode is available",
        "This driver doesn't support the chosen screen mode",
        "The ARM was unable to initialise the chosen screen mode",
    };
    // Several failures arrive here with the flag still raised.
    link_.link_busy = 0;
    // Text mode 3 makes the message readable; it is then printed one character at a time with
    // function 0Eh.
    if (!port) int10(0x0003);
    for (char c : text[message - 1] + "\r\n") int10(uint16_t(0x0E00 | uint8_t(c)), 0x0007);
    return 0;
}

bool CardDriver::restart_host_mode() {
    screen_saved_ = 0;
    link_.link_busy = 1;
    link_.packet.out_header = 0;
    link_.packet.reply_header = START_REPLY_SIZE;
    // The reply is looked at only if the call itself succeeded; both have to hold.
    if (!link_.host_call_no_data(HOSTCMD_START) || get16(link_.packet.header, 0) != HOST_ACCEPTED) {
        link_.link_busy = 0;
        return false;
    }
    // In a mode change the display was never stopped, so display_active is still as the first
    // start left it.
    if (!reenabling_) {
        load_default_palette();
        link_.display_active = 1;
    }
    link_.link_busy = 0;
    return true;
}

void CardDriver::stop_host_mode() {
    link_.link_busy = 1;
    link_.host_call_bare(HOSTCMD_STOP);
    link_.display_active = 0;
    link_.link_busy = 0;
}

uint16_t CardDriver::REENABLE(x86::FarPtr lpDevice, x86::FarPtr lpGdiInfo) {
    // The builds for Windows 3.1 cannot change the mode.
    if (!traits_.windows95) return 0;
    load_display_settings();
    link_.link_busy = 1;
    put_mode_request(ModeRequest::REENABLE);
    link_.packet.reply_header = MODE_REPLY_SIZE;
    // The host has to accept the new mode first; a refusal leaves the device and its fields as
    // they were.
    bool accepted = link_.host_call_no_data(HOSTCMD_MODE) && get16(link_.packet.header, 0) == HOST_ACCEPTED;
    link_.link_busy = 0;
    if (!accepted) return 0;
    reenabling_ = 1;
    bool device_ok = ENABLE(lpDevice, 0) != 0;
    // The ENABLE before has cleared the flag. Without it this second call would also run as a
    // first start if its style were 0.
    reenabling_ = 1;
    bool info_ok = ENABLE(lpGdiInfo, 1) != 0;
    return device_ok && info_ok ? 1 : 0;
}

uint16_t CardDriver::DISABLE(x86::FarPtr lpDevice) {
    stop_host_mode();
    const x86::Memory& mem = kernel_.memory();
    uint8_t rows = mem.read8(lpDevice + PDEVICE_TEXT_ROWS);
    // Selects 350 scan lines for the mode set that follows; 43 rows of 8 lines need 344 of them.
    if (rows == 43) int10(0x1201, 0x0030);
    int10(mem.read8(lpDevice + PDEVICE_VIDEO_MODE));
    // More than 25 rows need the 8 x 8 font, loaded after the mode set, which brings back the
    // default font.
    if (rows > 25) int10(0x1112, 0x0000);
    unhook_int2f();
    int2f(0x4007);
    return 0xFFFF;
}

void CardDriver::hook_int2f() {
    if (repaint_entry_.is_null())
        repaint_entry_ = kernel_.GetProcAddress(kernel_.GetModuleHandle("USER"), USER_REPAINT_ORDINAL);
    // The hook's data lies in a code segment, which cannot be written through its own selector.
    // The alias is freed at the end.
    uint16_t alias = kernel_.AllocCStoDSAlias(startup_sel_);
    x86::Memory& mem = kernel_.memory();
    // Hooking twice would save the driver's own handler as the old one, and passing a call on
    // would then never end.
    if (mem.read8({alias, INT2F_HOOKED}) == 0) {
        // With interrupts off, no handler can run while the flag, the saved vector and the new
        // vector disagree.
        m_.cli();
        mem.write8({alias, INT2F_HOOKED}, 1);
        x86::Regs r;
        r.set_ax(0x352F);
        m_.interrupt(0x21, r);
        // Saved before the new vector is set, because int2f_handler passes other calls on through
        // it.
        mem.write32({alias, OLD_INT2F}, x86::FarPtr{r.es, r.bx()}.to_dword());
        r = {};
        r.set_ax(0x252F);
        r.ds = int2f_entry_.seg;
        r.set_dx(int2f_entry_.off);
        m_.interrupt(0x21, r);
        m_.sti();
    }
    kernel_.FreeSelector(alias);
}

void CardDriver::unhook_int2f() {
    uint16_t alias = kernel_.AllocCStoDSAlias(startup_sel_);
    x86::Memory& mem = kernel_.memory();
    // Does nothing if the hook is not in place, so an unpaired call cannot install a stale vector.
    if (mem.read8({alias, INT2F_HOOKED}) == 1) {
        m_.cli();
        mem.write8({alias, INT2F_HOOKED}, 0);
        x86::FarPtr old = x86::FarPtr::from_dword(mem.read32({alias, OLD_INT2F}));
        x86::Regs r;
        r.set_ax(0x252F);
        r.ds = old.seg;
        r.set_dx(old.off);
        m_.interrupt(0x21, r);
        m_.sti();
    }
    kernel_.FreeSelector(alias);
}

// The display notifications 4001h, 4002h, 4005h and 4006h are the driver's own and end here.
void CardDriver::int2f_handler(x86::Regs& r) {
    if (r.ah() == 0x40) {
        switch (r.al()) {
        case 0x01:
            stop_host_mode();
            r.set_carry(false);
            return;
        case 0x02:
            restart_host_mode();
            // Set first and then tried: if USER has repainting disabled, the request waits for
            // USERREPAINTDISABLE(0).
            repaint_pending_ = 1;
            repaint_if_due();
            r.set_carry(false);
            return;
        case 0x05:
        case 0x06:
            r.set_carry(false);
            return;
        default:
            break;
        }
    }
    // Reading works through the code selector itself, without an alias. The old handler gets the
    // caller's registers and leaves its results in them.
    x86::FarPtr old = x86::FarPtr::from_dword(kernel_.memory().read32({startup_sel_, OLD_INT2F}));
    if (!old.is_null()) m_.call(old, r);
}

void CardDriver::USERREPAINTDISABLE(uint8_t disable) {
    repaint_disabled_ = disable;
    repaint_if_due();
}

// Without USER's repaint entry (USER not loaded) the pending repaint is dropped rather than called at 0:0.
void CardDriver::repaint_if_due() {
    if (!repaint_pending_ || repaint_disabled_) return;
    // Cleared before the call, so a nested call does not repaint again. As a single flag, it also
    // merges several held-back requests into one repaint.
    repaint_pending_ = 0;
    if (repaint_entry_.is_null()) return;
    x86::Regs r;
    m_.call(repaint_entry_, r);
}

// The display device is told the reset is done only after the restart export has returned.
void CardDriver::vdd_reset_callback(x86::Regs& r) {
    const uint32_t esi = r.esi, edi = r.edi;
    m_.ports().out8(DIAG_RESET_PORT, DIAG_RESET);
    x86::Regs x;
    m_.call(restart_export_, x);
    x86::Regs v;
    v.eax = VDDFN_RESET_DONE;
    v.ebx = vm_handle_;
    vdd_call(v);
    r.esi = esi;
    r.edi = edi;
}

} // namespace card
