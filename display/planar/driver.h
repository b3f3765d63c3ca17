#pragma once
#include "display/planar/builds.h"
#include "display/planar/cursor.h"
#include "display/planar/draw_target.h"
#include "display/planar/host_offload.h"
#include "display/planar/phys_objects.h"
#include "display/planar/rle_codec.h"
#include "display/planar/soft_cursor.h"
#include "display/planar/stack_room.h"
#include "display/planar/text_call.h"
#include "display/planar/vga_state.h"
#include "display/portlink/portlink.h"
#include "platform/win16/kernel.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace planar {

// The planar VGA display driver: what it keeps in its data segment, the code-segment data of its drawing
// segment (the whole-memory screen header, the palette-register table, the text entries, the previous int 2Fh
// vector) and its exports. It runs in the protected-mode machine of `kernel`; the BIOS, DOS and the virtual
// display device's notifications are reached through that machine's interrupts, the VGA through its ports and
// the A000 selector.
class PlanarDriver {
public:
    // Code-segment data of the drawing segment.
    static constexpr uint16_t SCREEN_HEADER = 0x00, PALETTE_TABLE = 0x20, TEXT_ENTRIES = 0x32, OLD_INT2F = 0x3A;
    static constexpr uint16_t PALETTE_TABLE_BYTES = 17;
    // Where ENUMOBJ puts the logical object it offers (data segment).
    static constexpr uint16_t ENUM_OBJECT = 0x0000, DATA_BYTES = 0x0010;
    static constexpr uint16_t USER_REPAINT_ORDINAL = 275;
    static constexpr uint16_t ORD_DO_POLYLINES = 90, ORD_DO_SCANLINES = 91;
    static constexpr uint16_t ORD_RLE_TRANSFER = 501;
    static constexpr uint16_t ORD_PEXTTEXTOUT = 400, ORD_PSTRBLT = 401, ORD_REXTTEXTOUT = 402, ORD_RSTRBLT = 403;
    // Switch state bits.
    static constexpr uint8_t SWITCH_HOOKED = 0x01, SWITCH_DOS_1600 = 0x02, SWITCH_DOS_310 = 0x40,
                             SWITCH_CRITICAL = 0x80;

    using EnumCallback = std::function<int16_t(x86::FarPtr logical_object, uint32_t client_data)>;

    explicit PlanarDriver(win16::Kernel& kernel, Build build = Build::SVGA_800x600);
    ~PlanarDriver();
    PlanarDriver(const PlanarDriver&) = delete;
    PlanarDriver& operator=(const PlanarDriver&) = delete;

    Build build() const { return build_; }
    const BuildTraits& build_traits() const { return traits_; }
    uint16_t module() const { return module_; }

    // The module's start address.
    uint16_t vga_driver_load();
    // Exports.
    uint16_t ENABLE(x86::FarPtr lpDevice, uint16_t style, x86::FarPtr lpDeviceType = {},
                    x86::FarPtr lpOutputFile = {}, x86::FarPtr lpData = {});
    uint16_t DISABLE(x86::FarPtr lpDevice);
    void USERREPAINTDISABLE(uint16_t flag);
    int16_t CONTROL(x86::FarPtr lpDevice, uint16_t function, x86::FarPtr lpInData, x86::FarPtr lpOutData);
    int16_t ENUMDFONTS() { return 1; }
    int16_t ENUMOBJ(x86::FarPtr lpDevice, int16_t style, const EnumCallback& callback, uint32_t lpData);
    uint16_t DEVICEBITMAP() { return 0; }
    // DIBs into and out of memory bitmaps; the number of scans moved, 0 on refusal.
    uint16_t DEVICEBITMAPBITS(x86::FarPtr lpBitmap, uint16_t fGet, uint16_t iStart, uint16_t cScans,
                              x86::FarPtr lpDIBits, x86::FarPtr lpBitmapInfo, x86::FarPtr lpDrawMode,
                              x86::FarPtr lpTranslate);
    // A DIB onto the screen; 1 when drawn, 0 when refused.
    uint16_t DIBSCREENBLT(x86::FarPtr lpDestDev, int16_t X, int16_t Y, uint16_t iScan, uint16_t cScans,
                          x86::FarPtr lpClipRect, x86::FarPtr lpDrawMode, x86::FarPtr lpDIBits,
                          x86::FarPtr lpBitmapInfo, x86::FarPtr lpTranslate);
    // Export 501: decodes an RLE DIB into the destination (get 0) or encodes the destination into one (bits
    // null: only the colour table and the sizes); 1 when done, 0 when refused.
    uint16_t vga_rle_transfer(x86::FarPtr lpDest, int16_t X, int16_t Y, uint16_t width, uint16_t height,
                              uint16_t start, uint16_t scans, uint16_t get, const VgaRect& clip,
                              x86::FarPtr lpDrawMode, x86::FarPtr lpBitmapInfo, x86::FarPtr lpBits);
    uint16_t SETATTRIBUTE() { return 0; }
    uint16_t INQUIRE(x86::FarPtr lpCursorInfo);
    uint16_t DEVICEMODE() { return 0xFFFF; }
    uint16_t CREATEBITMAP() { return 0; }
    // Polylines (style 12h) and scan lines (style 4) go on to DO_POLYLINES and DO_SCANLINES with the caller's
    // arguments untouched; every other style returns 0, as does a style whose entry the module lacks.
    static constexpr int16_t OS_POLYLINE = 0x12, OS_SCANLINES = 4;
    uint16_t OUTPUT(x86::FarPtr lpDevice, int16_t style, int16_t count, x86::FarPtr lpPoints, x86::FarPtr lpPen,
                    x86::FarPtr lpBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    // Cosmetic polylines: 1 when drawn (also with the null pen or fewer than 2 points), 0 for no stack room,
    // the screen in the background or a pen style above 5.
    uint16_t DO_POLYLINES(x86::FarPtr lpDestDev, int16_t style, int16_t count, x86::FarPtr lpPoints,
                          x86::FarPtr lpPen, x86::FarPtr lpBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    // Spans of one scan line filled with the brush (or the pen when there is none): 1 when drawn or when
    // there is nothing to draw, 0 for no stack room or the screen in the background.
    uint16_t DO_SCANLINES(x86::FarPtr lpDestDev, int16_t style, int16_t count, x86::FarPtr lpPoints,
                          x86::FarPtr lpPen, x86::FarPtr lpBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    // Reads one pixel's physical colour (lpDrawMode null) or sets it under DRAWMODE's ROP2 (0); 80000000h
    // for a pixel outside the device or the screen in the background.
    uint32_t PIXEL(x86::FarPtr lpDestDev, int16_t x, int16_t y, uint32_t dwPhysColour, x86::FarPtr lpDrawMode);
    // The x of the first pixel from (x, y) leftwards (style bit 1) or rightwards that has (bit 0) or has not
    // the colour; FFFFh when there is none, 8000h for a start outside the device or the screen in the
    // background.
    uint16_t SCANLR(x86::FarPtr lpDestDev, int16_t x, int16_t y, uint32_t dwPhysColour, uint16_t style);
    uint32_t COLORINFO(x86::FarPtr lpDestDev, uint32_t dwColorIn, x86::FarPtr lpPhysBits);
    uint32_t REALIZEOBJECT(x86::FarPtr lpDestDev, int16_t style, x86::FarPtr lpInObj, x86::FarPtr lpOutObj,
                           x86::FarPtr lpTextXForm);
    // A null shape hides the cursor and leaves it without one. MOVECURSOR may come at interrupt time.
    void SETCURSOR(x86::FarPtr lpCursorShape);
    void MOVECURSOR(int16_t absX, int16_t absY);
    // Nothing to do for the host's cursor; the V01 build draws a cursor that waits for a redraw.
    void CHECKCURSOR();
    // Text: the entries of the two text paths (386: exports 400 and 401; 286: 402 and 403), and EXTTEXTOUT and
    // STRBLT through the pair the load entry bound.
    uint32_t vga_text_out(bool path386, const VgaTextArgs& a);
    uint32_t EXTTEXTOUT(const VgaTextArgs& a);
    uint32_t STRBLT(const VgaTextArgs& a);
    // The widths of the characters first to last into lpBuffer; 0 when last < first.
    uint16_t GETCHARWIDTH(x86::FarPtr lpDestDev, x86::FarPtr lpBuffer, uint16_t wFirstChar, uint16_t wLastChar,
                          x86::FarPtr lpFont, x86::FarPtr lpDrawMode, x86::FarPtr lpFontTrans);

    // Every entry that draws on or reads the screen excludes the cursor from the rectangle (inclusive) first
    // and undoes the exclusion before it returns.
    void vga_cursor_exclude(int16_t left, int16_t top, int16_t right, int16_t bottom);
    void vga_cursor_unexclude();
    // The border of a window, drawn by the host; 0 leaves it to GDI.
    uint16_t FASTBORDER(x86::FarPtr lpRect, int16_t hThickness, int16_t vThickness, uint32_t Rop3,
                        x86::FarPtr lpDestDev, x86::FarPtr lpBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect);
    // Source, pattern and destination combined by one of the 256 ternary raster operations, on the screen or
    // on memory bitmaps of 1 or 4 planes: 1 when done, 0 when refused.
    uint16_t BITBLT(x86::FarPtr lpDestDev, int16_t DestX, int16_t DestY, x86::FarPtr lpSrcDev, int16_t SrcX,
                    int16_t SrcY, int16_t xExt, int16_t yExt, uint32_t Rop3, x86::FarPtr lpBrush,
                    x86::FarPtr lpDrawMode);
    // Command 0 saves the screen rectangle, 1 puts it back, any other forgets it: FFFFh when done, 0 when
    // refused.
    uint16_t SAVESCREENBITMAP(x86::FarPtr lpRect, uint16_t command);
    // BITBLT's hand-over of a set-up blit to the host: true when the host draws it.
    bool vga_host_blt(const VgaHostBlt& blt) { return planar::vga_host_blt(link_, kernel_.memory(), blt); }

    const VgaCursorState& cursor_state() const { return cursor_.state(); }
    // The V01 build's cursor; null in the other builds.
    const VgaSoftCursor* soft_cursor() const { return soft_cursor_ ? &*soft_cursor_ : nullptr; }
    uint8_t switch_state() const { return switch_state_; }
    portlink::PortLink& port_link() { return link_; }

    // For the drawing code.
    bool vga_screen_enabled() const { return screen_enabled_ != 0; }
    VgaState& vga() { return vga_; }
    uint16_t screen_selector() const { return kernel_.A000H(); }
    x86::FarPtr screen_header() const { return {code_sel_, SCREEN_HEADER}; }
    uint16_t raster_mask() const { return raster_mask_; }
    uint16_t blt_alias() const { return blt_alias_; }
    // The caller's stack, which GDI's call brings; the stack-room check works on it.
    TaskStack& stack() { return stack_; }
    void set_stack(TaskStack s) { stack_ = s; }
    StackRoom vga_check_stack_room(uint16_t bytes) { return planar::vga_check_stack_room(kernel_.memory(), stack_, bytes); }
    // The far entries EXTTEXTOUT and STRBLT go through (0:0 until the load entry found them).
    x86::FarPtr text_entry(unsigned which) const;
    bool int2f_hooked() const { return (switch_state_ & SWITCH_HOOKED) != 0; }
    uint8_t text_rows() const { return text_rows_; }

private:
    using SwitchHandler = void (PlanarDriver::*)();
    struct SwitchTables {
        SwitchHandler first, second, third;
    };

    void add_exports();
    // The destination of a drawing entry; none for the screen while it is in the background.
    std::optional<DrawTarget> draw_target(x86::FarPtr lpDestDev);
    uint32_t vga_text_draw(VgaTextCall& c, const VgaTextArgs& a, bool enabled);
    uint32_t vga_text_huge(VgaTextCall& c, const VgaTextArgs& a, const win16::BITMAP& bm);
    void vga_text_finish(const VgaTextCall& c);
    bool path386() const {
        return (winflags_ & win16::Kernel::WF_PMODE) && (winflags_ & win16::Kernel::WF_CPU386);
    }
    bool vga_save_copy(int16_t dx, int16_t dy, int16_t sx, int16_t sy, int16_t w, int16_t h);
    x86::FarPtr output_entry(int16_t style) const;
    uint16_t vga_rle_screen(const RleGeometry& g, uint16_t get, x86::FarPtr lpBitmapInfo, x86::FarPtr lpBits);
    void vga_rle_decode_into(const RleGeometry& g, bool mono, x86::FarPtr lpBitmapInfo, x86::FarPtr lpBits,
                             RleTarget& target);
    void vga_rle_encode_from(const RleGeometry& g, bool mono, x86::FarPtr lpBitmapInfo, x86::FarPtr lpBits,
                             const RowReader& read_row);
    void vga_dibscreen_vga_setup();
    void vga_dibscreen_vga_reset();
    void vga_dibscreen_finish();
    void vga_realize_brush(x86::FarPtr lpInObj, x86::FarPtr lpOutObj, x86::FarPtr origin);
    void vga_brush_from_bitmap(VgaPhysBrush& b, x86::FarPtr bitmap);
    uint16_t code_alias_write(uint16_t offset, std::span<const uint8_t> bytes);
    void write_screen_header();
    void vga_check_video_memory();
    void bind_text_entries();
    void vga_hook_int2f();
    void vga_unhook_int2f();
    uint16_t vga_physical_enable(x86::FarPtr lpDevice);
    void vga_physical_disable(x86::FarPtr lpDevice);
    void enable_failed();
    void vga_int2f_handler(x86::Regs& r);
    void record_dos_version();
    void enter_switch_critical();
    void leave_switch_critical();
    void screen_switch_enable(uint16_t enable);
    void load_palette_registers();
    void vga_switch_request_repaint();
    void vga_switch_background_end();
    void vga_switch_foreground_registers();
    void vga_switch_foreground_end();
    void vga_switch_save_registers();
    void vga_switch_restore_registers();
    x86::Regs int10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0);
    x86::Regs int2f(uint16_t ax);
    bool protected_mode() const { return (winflags_ & win16::Kernel::WF_PMODE) != 0; }

    win16::Kernel& kernel_;
    x86::Machine& m_;
    Build build_;
    BuildTraits traits_;
    uint16_t module_ = 0;
    uint16_t code_handle_ = 0, code_sel_ = 0, data_sel_ = 0;
    std::optional<x86::CodeSegment> code_;
    x86::FarPtr int2f_entry_;
    std::vector<x86::FarPtr> exports_;

    // Data segment.
    uint8_t text_rows_ = 0;
    uint16_t blt_alias_ = 0;
    uint16_t winflags_ = 0;
    uint16_t raster_mask_ = 0xFFFF;
    uint8_t screen_enabled_ = 0;
    uint8_t saved_equipment_ = 0;
    VgaState vga_;
    portlink::PortLink link_;
    VgaHostCursor cursor_;
    std::optional<VgaSoftCursor> soft_cursor_;
    uint8_t switch_state_ = 0;
    uint8_t repaint_disabled_ = 0;
    uint8_t repaint_pending_ = 0;
    x86::FarPtr repaint_entry_;
    TaskStack stack_;
};

} // namespace planar
