#pragma once
#include "display/card/bitblt.h"
#include "display/card/builds.h"
#include "display/card/mode_class.h"
#include "display/card/packet_link.h"
#include "display/card/palette.h"
#include "display/card/phys_objects.h"
#include "display/card/raster_engine.h"
#include "platform/win16/kernel.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace card {

// Where the cursor is and what the host knows of it; MOVECURSOR writes it at interrupt time.
struct CursorState {
    int16_t x = 0, y = 0;          // the hot spot's screen position, as MOVECURSOR last gave it
    int16_t hot_x = 0, hot_y = 0;  // of the last shape
    uint8_t cursor_move_pending = 0;  // a position is recorded and not yet sent
    uint8_t shape_defined = 0;        // the last shape sent came with a shape record
};

// The mode the driver asks the host for.
struct DriverSettings {
    uint16_t width = 0, height = 0, bpp = 0, palettised = 0;
};

// The card display driver: what it keeps in its data segment, its two code segments (the page-locked
// drawing segment with the built-in palettes and the interrupt-time entries, and the start-up segment with
// the int 2Fh hook's variables), and its exports. It runs in the protected-mode machine of `kernel`; the
// BIOS, DOS, enhanced mode and the host are reached through that machine's interrupts and ports.
class CardDriver {
public:
    // Layout of the data segment.
    static constexpr uint16_t STAGING_BUFFER = 0x0000, STAGING_BYTES = 0x4000;
    static constexpr uint16_t SHADOW_PALETTE = 0x4000;  // 256 entries of 4 bytes, right behind the staging
    static constexpr uint16_t VDD_CONFIG = 0x4400;      // the 50-byte display configuration record
    static constexpr uint16_t ENUM_OBJECT = 0x4440;     // the logical object ENUMOBJ offers its callback
    static constexpr uint16_t DATA_BYTES = 0x4450;
    // Ordinals of the exports without a name.
    static constexpr uint16_t ORD_VALIDATEMODE = 700, ORD_LOAD_DISPLAY_SETTINGS = 701, ORD_RESTART_HOST_MODE = 702;
    static constexpr uint16_t USER_REPAINT_ORDINAL = 275;
    static constexpr uint16_t DIAG_PORT = 0x300, DIAG_RESET_PORT = 0x301;
    static constexpr uint8_t DIAG_RESET = 0xEE;

    explicit CardDriver(win16::Kernel& kernel, Build build = Build::V2_17);
    // Unloading takes the driver's code out of the machine: int 2Fh is unhooked, its entries unbound.
    ~CardDriver();
    CardDriver(const CardDriver&) = delete;
    CardDriver& operator=(const CardDriver&) = delete;

    Build build() const { return build_; }
    const BuildTraits& build_traits() const { return traits_; }
    uint16_t module() const { return module_; }

    // Exports.
    uint16_t library_entry();
    uint16_t ENABLE(x86::FarPtr lpDevice, uint16_t style, x86::FarPtr lpDeviceType = {},
                    x86::FarPtr lpOutputFile = {}, x86::FarPtr lpData = {});
    uint16_t REENABLE(x86::FarPtr lpDevice, x86::FarPtr lpGdiInfo);
    uint16_t DISABLE(x86::FarPtr lpDevice);
    void USERREPAINTDISABLE(uint8_t disable);
    void load_display_settings();
    // Export 702's work: true (carry clear) when the host is in its Windows mode.
    bool restart_host_mode_far() { return restart_host_mode(); }
    void SETPALETTE(uint16_t start, uint16_t count, x86::FarPtr entries);
    void GETPALETTE(uint16_t start, uint16_t count, x86::FarPtr buffer);
    void SETPALTRANS(x86::FarPtr table);
    void GETPALTRANS(x86::FarPtr buffer);
    void UPDATECOLORS(uint16_t x, uint16_t y, uint16_t width, uint16_t height, x86::FarPtr table);
    uint32_t COLORINFO(x86::FarPtr lpDestDev, uint32_t dwColorIn, x86::FarPtr lpPhysColour);
    uint32_t REALIZEOBJECT(x86::FarPtr lpDestDev, int16_t style, x86::FarPtr lpInObj, x86::FarPtr lpOutObj,
                           x86::FarPtr lpTextXForm);
    int16_t ENUMOBJ(x86::FarPtr lpDestDev, int16_t style, const PhysicalObjects::EnumCallback& callback,
                    uint32_t lpClientData);
    uint16_t BITBLT(x86::FarPtr lpDestDev, int16_t dx, int16_t dy, x86::FarPtr lpSrcDev, int16_t sx, int16_t sy,
                    int16_t width, int16_t height, uint32_t rop, x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode);
    uint16_t GETCHARWIDTH(x86::FarPtr lpDestDev, x86::FarPtr lpBuffer, uint16_t wFirstChar, uint16_t wLastChar,
                          x86::FarPtr lpFont, x86::FarPtr lpDrawMode, x86::FarPtr lpFontTrans);
    uint32_t STRBLT(x86::FarPtr lpDestDev, int16_t x, int16_t y, x86::FarPtr lpClipRect, x86::FarPtr lpString,
                    int16_t count, x86::FarPtr lpFont, x86::FarPtr lpDrawMode, x86::FarPtr lpTextXForm);
    uint32_t EXTTEXTOUT(x86::FarPtr lpDestDev, int16_t x, int16_t y, x86::FarPtr lpClipRect, x86::FarPtr lpString,
                        int16_t count, x86::FarPtr lpFont, x86::FarPtr lpDrawMode, x86::FarPtr lpTextXForm,
                        x86::FarPtr lpCharWidths, x86::FarPtr lpOpaqueRect, uint16_t options);
    // Spans on one scan (lpPoints[0].y; then x start, x end exclusive) and connected line segments.
    uint16_t SCANLINES(x86::FarPtr lpDestDev, x86::FarPtr lpPoints, int16_t count, x86::FarPtr lpPPen,
                       x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    uint16_t POLYLINES(x86::FarPtr lpDestDev, x86::FarPtr lpPoints, int16_t count, x86::FarPtr lpPPen,
                       x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    // The cursor: its properties, a new shape (null hides it), a move at interrupt time, and the regular check
    // at task time that sends a move the link was too busy to take.
    uint16_t INQUIRE(x86::FarPtr lpCursorInfo);
    void SETCURSOR(x86::FarPtr lpCursorShape);
    void MOVECURSOR(int16_t x, int16_t y);
    void CHECKCURSOR();
    // Writes one pixel with the draw mode's ROP2, or reads it when there is no draw mode.
    uint32_t PIXEL(x86::FarPtr lpDestDev, int16_t x, int16_t y, PhysColour physColour, x86::FarPtr lpDrawMode);
    // From (x, y) along the scan to the first pixel that has (style bit 0) or has not the colour.
    uint16_t SCANLR(x86::FarPtr lpDestDev, int16_t x, int16_t y, PhysColour physColour, uint16_t style);

    // Sets or gets the bits of a memory bitmap from or into a DIB, uncompressed or RLE.
    uint16_t DEVICEBITMAPBITS(x86::FarPtr lpBitmap, uint16_t fGet, uint16_t iStart, uint16_t cScans,
                              x86::FarPtr lpDIBits, x86::FarPtr lpBitmapInfo, x86::FarPtr lpDrawMode,
                              x86::FarPtr lpTranslate);
    // Draws scans of a DIB, uncompressed or RLE, on the screen with its bottom-left corner at (X, Y + height).
    uint16_t SETDIBITSTODEVICE(x86::FarPtr lpDestDev, int16_t X, int16_t Y, uint16_t iScan, uint16_t cScans,
                               x86::FarPtr lpClipRect, x86::FarPtr lpDrawMode, x86::FarPtr lpDIBits,
                               x86::FarPtr lpBitmapInfo, x86::FarPtr lpTranslate);

    // Windows 95 builds only (export 700): every mode is valid.
    uint16_t VALIDATEMODE(x86::FarPtr lpMode);
    // Command 0 saves the rectangle on the host, 1 puts it back, 2 forgets it; the host holds one at a time.
    uint16_t SAVESCREENBITMAP(x86::FarPtr lpRect, uint16_t command);
    // A window frame drawn by the host: the four sides of the frame rectangle, inside the clip rectangle.
    uint16_t FASTBORDER(x86::FarPtr lpRect, uint16_t border_width, uint16_t border_depth, uint32_t rop,
                        x86::FarPtr lpDestDev, x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    int16_t CONTROL(x86::FarPtr lpDestDev, uint16_t escape, x86::FarPtr lpInData, x86::FarPtr lpOutData);
    uint16_t OUTPUT(x86::FarPtr lpDestDev, uint16_t style, int16_t count, x86::FarPtr lpPoints, x86::FarPtr lpPPen,
                    x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    // Entries answered without doing anything.
    uint16_t CREATEDIBITMAP();
    uint16_t DEVICEBITMAP(x86::FarPtr lpDestDev, uint16_t command, x86::FarPtr lpBitmap, x86::FarPtr lpBits);
    uint16_t DEVICEMODE(uint16_t hWnd, uint16_t hInstance, x86::FarPtr lpDeviceName, x86::FarPtr lpOutputName);
    uint16_t ENUMDFONTS(x86::FarPtr lpDestDev, x86::FarPtr lpFaceName, x86::FarPtr lpCallback, uint32_t lpClientData);
    uint16_t SETATTRIBUTE(x86::FarPtr lpDestDev, uint16_t state, uint16_t index, uint16_t attribute);

    // For the drawing code.
    win16::Kernel& kernel() { return kernel_; }
    PacketLink& link() { return link_; }
    const PacketLink& link() const { return link_; }
    ModeClass mode_class() const { return mode_class_; }
    // The pixel format and per-mode routines of the chosen class, and the memory-bitmap engine.
    const PixelFormat& format() const { return pixel_format(mode_class_); }
    RasterEngine& raster() { return raster_; }
    uint16_t screen_width() const { return width_; }
    uint16_t screen_height() const { return height_; }
    const DriverSettings& settings() const { return settings_; }
    const PaletteTranslation& translation() const { return translation_; }
    uint32_t translate_colour(uint32_t colour) const { return translation_.translate_colour(colour); }
    void translate_pixels(std::span<uint8_t> pixels) const { translation_.translate_pixels(pixels); }
    void untranslate_pixels(std::span<uint8_t> pixels) const { translation_.untranslate_pixels(pixels); }
    x86::FarPtr staging_buffer() const { return {data_sel_, STAGING_BUFFER}; }
    x86::FarPtr shadow_palette() const { return {data_sel_, SHADOW_PALETTE}; }
    uint16_t drawing_code_handle() const { return drawing_handle_; }
    // Whether int 2Fh is hooked (the hooked byte of the start-up segment).
    bool int2f_hooked() const;

private:
    // Offsets in the start-up code segment.
    static constexpr uint16_t OLD_INT2F = 0x0000, INT2F_HOOKED = 0x0004;
    // Offsets of the built-in palettes in the drawing code segment.
    static constexpr uint16_t PALETTE_16 = 0x0000, PALETTE_256 = 0x0040, PALETTE_STATIC = 0x0440;

    uint16_t make_code_segment(uint32_t bytes, uint16_t& handle);
    void install_palettes();
    void register_exports();

    uint16_t enable(x86::FarPtr lpDevice, uint16_t style);
    uint16_t enable_failed(unsigned message);
    bool rows_fit(uint16_t width) const;
    bool restart_host_mode();
    void stop_host_mode();
    void load_default_palette();
    void select_mode_routines();
    void send_palette(uint16_t start, uint16_t count, x86::FarPtr entries);
    void put_mode_request(uint16_t operation);
    bool vdd_call(x86::Regs& r);
    x86::Regs int2f(uint16_t ax, uint16_t bx = 0);
    x86::Regs int10(uint16_t ax, uint16_t bx = 0);
    void hook_int2f();
    void unhook_int2f();
    void int2f_handler(x86::Regs& r);
    void repaint_if_due();
    void vdd_reset_callback(x86::Regs& r);
    // While the display is not active the screen entries send nothing and return at once.
    bool screen_inactive() const { return link_.display_active == 0; }
    void send_cursor_position();
    bool host_save_screen(uint32_t operation, x86::FarPtr lpRect);

    win16::Kernel& kernel_;
    x86::Machine& m_;
    Build build_;
    BuildTraits traits_;
    uint16_t data_sel_ = 0;
    uint16_t drawing_handle_ = 0, drawing_sel_ = 0;
    uint16_t startup_handle_ = 0, startup_sel_ = 0;
    std::optional<x86::CodeSegment> drawing_code_, startup_code_;
    x86::FarPtr int2f_entry_, reset_callback_entry_, restart_export_, settings_export_, validatemode_export_;
    uint16_t module_ = 0;

    PacketLink link_;
    DriverSettings settings_;
    ModeClass mode_class_ = ModeClass::BPP4;
    uint16_t width_ = 0, height_ = 0, bpp_ = 0;
    uint16_t reenabling_ = 0;
    x86::FarPtr vdd_entry_;
    uint16_t vm_handle_ = 0;
    x86::FarPtr repaint_entry_;
    uint8_t repaint_pending_ = 0, repaint_disabled_ = 0;
    PaletteTranslation translation_;
    RasterEngine raster_;
    BltHostColours blt_colours_;
    CursorState cursor_;
    // 1 while the host holds a rectangle that SAVESCREENBITMAP saved; every start of the host's mode forgets it.
    uint8_t screen_saved_ = 0;
};

} // namespace card
