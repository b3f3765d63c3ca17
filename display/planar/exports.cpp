/*
 * Makes the driver's C++ methods callable through far entries in the x86 machine's code segment
 * and registers those entries under their ordinals. A call arrives as a register set; a wrapper
 * reads the Pascal arguments from the stack, calls the method and hands the result to
 * pascal_return. The line and text dispatchers instead leave the arguments where they are, pick
 * another far entry and call it with the same registers. The code segment and the module handle
 * must exist before registration, and output_entry looks its targets up by the ordinals registered
 * here.
 */
#include "display/planar/driver.h"
#include "platform/win16/pascal.h"

namespace planar {

namespace {

using win16::PascalArg;
using win16::PascalFrame;

// STRBLT's arguments, and with `ext` the three that EXTTEXTOUT has beyond them, taken from the last.
VgaTextArgs text_args(PascalFrame& f, bool ext) {
    // The fields are read in reverse of the push order, so no two of these lines may change
    // places. The three extra arguments were pushed last: two far pointers and a word, 10 bytes in
    // all. Reading an EXTTEXTOUT frame without ext would therefore take every later field from 10
    // bytes too early. Without ext the three fields keep what a fresh VgaTextArgs holds.
    VgaTextArgs a;
    if (ext) {
        a.options = f.word();
        a.opaque = f.far_ptr();
        a.widths = f.far_ptr();
    }
    a.xform = f.far_ptr();
    a.drawmode = f.far_ptr();
    a.font = f.far_ptr();
    // Stack words come back unsigned; the cast restores the sign, so FFFFh becomes -1. The
    // coordinates below need the same.
    a.count = int16_t(f.word());
    a.string = f.far_ptr();
    a.clip = f.far_ptr();
    a.y = int16_t(f.word());
    a.x = int16_t(f.word());
    a.dest = f.far_ptr();
    return a;
}

} // namespace

// Every DDI entry the driver has, by name and ordinal, as GDI and USER call them: the arguments pushed in
// order, the result in AX or DX:AX.
void PlanarDriver::add_exports() {
    x86::Memory& mem = kernel_.memory();
    auto add = [&](uint16_t ordinal, const char* name, std::function<uint32_t(PascalFrame&, x86::Regs&)> body) {
        // The closure outlives this call, so it holds its own copy of body, while mem refers to
        // the kernel's memory object and not to a local. code_ is dereferenced without a test and
        // must already hold a segment.
        x86::FarPtr at = code_->add([&mem, body](x86::Regs& r) {
            PascalFrame f(mem, r);
            win16::pascal_return(r, body(f, r));
        });
        // Kept in order of registration, which is not ordinal order: 90 and 91 come before 9, and
        // 14 before 11.
        exports_.push_back(at);
        kernel_.add_export(module_, ordinal, at, name);
    };
    add(1, "BITBLT", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr drawmode = f.far_ptr(), brush = f.far_ptr();
        uint32_t rop = f.dword();
        int16_t y_ext = int16_t(f.word()), x_ext = int16_t(f.word()), sy = int16_t(f.word()), sx = int16_t(f.word());
        x86::FarPtr src = f.far_ptr();
        int16_t dy = int16_t(f.word()), dx = int16_t(f.word());
        // C++ leaves the order in which call arguments are evaluated open, so only one frame read
        // may stand in the list. The other arguments are read beforehand, in declarations whose
        // order is fixed, which leaves the first-pushed device pointer for here. The wrappers
        // below follow the same pattern.
        return BITBLT(f.far_ptr(), dx, dy, src, sx, sy, x_ext, y_ext, rop, brush, drawmode);
    });
    add(2, "COLORINFO", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr bits = f.far_ptr();
        uint32_t colour = f.dword();
        return COLORINFO(f.far_ptr(), colour, bits);
    });
    add(3, "CONTROL", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr out = f.far_ptr(), in = f.far_ptr();
        uint16_t function = f.word();
        // The body's result is widened to 32 bits. Without the cast a signed -1 would become
        // FFFFFFFFh; with it the value is 0000FFFFh and the high word stays 0.
        return uint16_t(CONTROL(f.far_ptr(), function, in, out));
    });
    add(4, "DISABLE", [this](PascalFrame& f, x86::Regs&) { return DISABLE(f.far_ptr()); });
    add(5, "ENABLE", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr data = f.far_ptr(), output = f.far_ptr(), type = f.far_ptr();
        uint16_t style = f.word();
        // The default arguments of the C++ declaration play no part here: the caller must have
        // pushed all five arguments, since each is read from the frame.
        return ENABLE(f.far_ptr(), style, type, output, data);
    });
    add(6, "ENUMDFONTS", [this](PascalFrame&, x86::Regs&) { return uint16_t(ENUMDFONTS()); });
    add(7, "ENUMOBJ", [this](PascalFrame& f, x86::Regs& r) {
        uint32_t data = f.dword();
        x86::FarPtr callback = f.far_ptr();
        int16_t style = int16_t(f.word());
        x86::FarPtr device = f.far_ptr();
        // The callback runs on the caller's stack, starting from these two values. They are copied
        // into the lambda, so each callback starts from the same stack position, whatever happens
        // to r meanwhile.
        const uint16_t ss = r.ss, sp = r.sp();
        return uint16_t(ENUMOBJ(device, style, [this, callback, ss, sp](x86::FarPtr object, uint32_t client) {
            return int16_t(win16::pascal_call(m_, callback, ss, sp, {PascalArg::p(object), PascalArg::d(client)}));
        }, data));
    });
    // A far jump to the line or scan-line entry: the caller's frame goes on as it came.
    add(8, "OUTPUT", [this, &mem](PascalFrame&, x86::Regs& r) -> uint32_t {
        // Only the style is peeked at, so the frame stays whole for the target. Five far pointers
        // (20 bytes) and the count (2 bytes) were pushed after it, which puts it 22 bytes above
        // the last argument. A change to OUTPUT's argument list must change this offset too.
        const x86::FarPtr entry = output_entry(int16_t(mem.read16({r.ss, uint16_t(r.sp() + 22)})));
        if (entry.is_null()) return 0;
        m_.call(entry, r);
        // The target left its result in the registers; it is put together again because the
        // wrapper passes whatever this body returns to pascal_return.
        return uint32_t(r.dx()) << 16 | r.ax();
    });
    // The line and scan-line entries take OUTPUT's arguments.
    using OutputEntry = uint16_t (PlanarDriver::*)(x86::FarPtr, int16_t, int16_t, x86::FarPtr, x86::FarPtr,
                                                   x86::FarPtr, x86::FarPtr, x86::FarPtr);
    // Builds one wrapper body for both entries, which share a signature. The member pointer is
    // captured by value because the returned lambda is used long after this helper has returned.
    auto output_args = [this](OutputEntry entry) {
        return [this, entry](PascalFrame& f, x86::Regs&) -> uint32_t {
            x86::FarPtr clip = f.far_ptr(), drawmode = f.far_ptr(), brush = f.far_ptr(), pen = f.far_ptr(),
                        points = f.far_ptr();
            int16_t count = int16_t(f.word()), style = int16_t(f.word());
            return (this->*entry)(f.far_ptr(), style, count, points, pen, brush, drawmode, clip);
        };
    };
    add(ORD_DO_POLYLINES, "DO_POLYLINES", output_args(&PlanarDriver::DO_POLYLINES));
    add(ORD_DO_SCANLINES, "DO_SCANLINES", output_args(&PlanarDriver::DO_SCANLINES));
    add(9, "PIXEL", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr drawmode = f.far_ptr();
        uint32_t colour = f.dword();
        int16_t y = int16_t(f.word()), x = int16_t(f.word());
        return PIXEL(f.far_ptr(), x, y, colour, drawmode);
    });
    add(10, "REALIZEOBJECT", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr xform = f.far_ptr(), out = f.far_ptr(), in = f.far_ptr();
        int16_t style = int16_t(f.word());
        return REALIZEOBJECT(f.far_ptr(), style, in, out, xform);
    });
    add(12, "SCANLR", [this](PascalFrame& f, x86::Regs&) {
        uint16_t style = f.word();
        uint32_t colour = f.dword();
        int16_t y = int16_t(f.word()), x = int16_t(f.word());
        return SCANLR(f.far_ptr(), x, y, colour, style);
    });
    add(13, "DEVICEMODE", [this](PascalFrame&, x86::Regs&) { return DEVICEMODE(); });
    add(16, "DEVICEBITMAP", [this](PascalFrame&, x86::Regs&) { return DEVICEBITMAP(); });
    add(17, "FASTBORDER", [this](PascalFrame& f, x86::Regs&) {
        // The first argument here is the rectangle, not the device, so the rectangle is read last
        // and the device comes off between the brush and the raster operation.
        x86::FarPtr clip = f.far_ptr(), drawmode = f.far_ptr(), brush = f.far_ptr(), dest = f.far_ptr();
        uint32_t rop = f.dword();
        int16_t v = int16_t(f.word()), h = int16_t(f.word());
        return FASTBORDER(f.far_ptr(), h, v, rop, dest, brush, drawmode, clip);
    });
    add(18, "SETATTRIBUTE", [this](PascalFrame&, x86::Regs&) { return SETATTRIBUTE(); });
    add(19, "DEVICEBITMAPBITS", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr translate = f.far_ptr(), drawmode = f.far_ptr(), info = f.far_ptr(), bits = f.far_ptr();
        uint16_t scans = f.word(), start = f.word(), get = f.word();
        return DEVICEBITMAPBITS(f.far_ptr(), get, start, scans, bits, info, drawmode, translate);
    });
    add(20, "CREATEBITMAP", [this](PascalFrame&, x86::Regs&) { return CREATEBITMAP(); });
    add(21, "DIBSCREENBLT", [this](PascalFrame& f, x86::Regs&) {
        // The pointers lie in another order than for DEVICEBITMAPBITS: here the draw mode was
        // pushed before the bits, there after the bitmap info.
        x86::FarPtr translate = f.far_ptr(), info = f.far_ptr(), bits = f.far_ptr(), drawmode = f.far_ptr(),
                    clip = f.far_ptr();
        uint16_t scans = f.word(), start = f.word();
        int16_t y = int16_t(f.word()), x = int16_t(f.word());
        return DIBSCREENBLT(f.far_ptr(), x, y, start, scans, clip, drawmode, bits, info, translate);
    });
    // EXTTEXTOUT and STRBLT jump to the text path bound at load with the caller's frame as it came.
    for (uint16_t which = 0; which < 2; ++which)
        add(which == 0 ? 14 : 11, which == 0 ? "EXTTEXTOUT" : "STRBLT",
            [this, which](PascalFrame&, x86::Regs& r) -> uint32_t {
                // The entry is fetched at call time, so exports may be registered before the text
                // paths are bound; until then the call returns 0. The index is captured by value,
                // as the loop variable changes: 0 is EXTTEXTOUT, 1 is STRBLT.
                const x86::FarPtr entry = text_entry(which);
                if (entry.is_null()) return 0;
                m_.call(entry, r);
                return uint32_t(r.dx()) << 16 | r.ax();
            });
    add(15, "GETCHARWIDTH", [this](PascalFrame& f, x86::Regs&) {
        x86::FarPtr trans = f.far_ptr(), drawmode = f.far_ptr(), font = f.far_ptr();
        uint16_t last = f.word(), first = f.word();
        x86::FarPtr buffer = f.far_ptr();
        return GETCHARWIDTH(f.far_ptr(), buffer, first, last, font, drawmode, trans);
    });
    // These four entries differ in two flags only: the path, fixed by the ordinal and not tested
    // against the processor here, and whether the frame carries the three extra arguments.
    add(ORD_PEXTTEXTOUT, "PEXTTEXTOUT",
        [this](PascalFrame& f, x86::Regs&) { return vga_text_out(true, text_args(f, true)); });
    add(ORD_PSTRBLT, "PSTRBLT", [this](PascalFrame& f, x86::Regs&) { return vga_text_out(true, text_args(f, false)); });
    add(ORD_REXTTEXTOUT, "REXTTEXTOUT",
        [this](PascalFrame& f, x86::Regs&) { return vga_text_out(false, text_args(f, true)); });
    add(ORD_RSTRBLT, "RSTRBLT",
        [this](PascalFrame& f, x86::Regs&) { return vga_text_out(false, text_args(f, false)); });
    add(92, "SAVESCREENBITMAP", [this](PascalFrame& f, x86::Regs&) {
        uint16_t command = f.word();
        return SAVESCREENBITMAP(f.far_ptr(), command);
    });
    add(101, "INQUIRE", [this](PascalFrame& f, x86::Regs&) { return INQUIRE(f.far_ptr()); });
    add(102, "SETCURSOR", [this](PascalFrame& f, x86::Regs&) {
        SETCURSOR(f.far_ptr());
        return 0u;
    });
    add(103, "MOVECURSOR", [this](PascalFrame& f, x86::Regs&) {
        int16_t y = int16_t(f.word()), x = int16_t(f.word());
        MOVECURSOR(x, y);
        return 0u;
    });
    add(104, "CHECKCURSOR", [this](PascalFrame&, x86::Regs&) {
        CHECKCURSOR();
        return 0u;
    });
    add(500, "USERREPAINTDISABLE", [this](PascalFrame& f, x86::Regs&) {
        USERREPAINTDISABLE(f.word());
        return 0u;
    });
    // The RLE entry has an ordinal only.
    add(ORD_RLE_TRANSFER, "", [this, &mem](PascalFrame& f, x86::Regs&) {
        x86::FarPtr bits = f.far_ptr(), info = f.far_ptr(), drawmode = f.far_ptr(), clip = f.far_ptr();
        uint16_t get = f.word(), scans = f.word(), start = f.word(), height = f.word(), width = f.word();
        int16_t y = int16_t(f.word()), x = int16_t(f.word());
        // The method takes a rectangle and not a far pointer, so it is read from memory here; clip
        // must point to one, even when the whole destination is wanted.
        return vga_rle_transfer(f.far_ptr(), x, y, width, height, start, scans, get, mem.read<VgaRect>(clip),
                                drawmode, info, bits);
    });
}

// Looks the entry up by ordinal on each call and keeps nothing. A style other than the two gives a
// null pointer, which both callers turn into a result of 0.
x86::FarPtr PlanarDriver::output_entry(int16_t style) const {
    if (style == OS_POLYLINE) return kernel_.GetProcAddress(module_, ORD_DO_POLYLINES);
    if (style == OS_SCANLINES) return kernel_.GetProcAddress(module_, ORD_DO_SCANLINES);
    return {};
}

// Called from C++ the arguments go onto the caller's task stack for the entry.
uint16_t PlanarDriver::OUTPUT(x86::FarPtr lpDevice, int16_t style, int16_t count, x86::FarPtr lpPoints,
                              x86::FarPtr lpPen, x86::FarPtr lpBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect) {
    using A = PascalArg;
    const x86::FarPtr entry = output_entry(style);
    if (entry.is_null()) return 0;
    // The list is in push order, the reverse of what the output_args wrapper reads. Style 12h, for
    // example, finds ordinal 90, whose wrapper takes lpClipRect first and lpDevice last before
    // calling DO_POLYLINES. The arguments go below stack_, so set_stack must have named a usable
    // stack. Only the low word of the result is kept.
    return uint16_t(win16::pascal_call(m_, entry, stack_.ss, stack_.sp,
                                       {A::p(lpDevice), A::w(uint16_t(style)), A::w(uint16_t(count)), A::p(lpPoints),
                                        A::p(lpPen), A::p(lpBrush), A::p(lpDrawMode), A::p(lpClipRect)}));
}

} // namespace planar
