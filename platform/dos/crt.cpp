/*
 * Gives program code its runtime calls on the emulated machine. printf and exit load registers and
 * issue int 21h through the Process, while delay and the port functions act straight on the
 * machine's clock and ports.
 */
#include "platform/dos/crt.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace dos::crt {

namespace {
constexpr uint16_t DATA_PARAGRAPH = 0x0800;  // the program's data segment, relative to its PSP
constexpr uint16_t STDOUT_BUFFER = 0x0100;
constexpr uint16_t STDOUT_CHUNK = 0x0200;
} // namespace

int printf(Process& p, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // This pass just measures; it consumes copy, because args must still be intact for the pass
    // that writes the text.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::vector<char> text(size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);

    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
        if (text[size_t(i)] == '\n') out.push_back('\r');
        out.push_back(uint8_t(text[size_t(i)]));
    }
    uint16_t ds = uint16_t(p.psp + DATA_PARAGRAPH);
    // Longer output reuses the one 512-byte buffer: 1200 bytes after CR insertion go out as 512,
    // 512 and 176.
    for (size_t at = 0; at < out.size(); at += STDOUT_CHUNK) {
        size_t len = std::min<size_t>(STDOUT_CHUNK, out.size() - at);
        p.machine.memory().write_bytes({ds, STDOUT_BUFFER}, {out.data() + at, len});
        x86::Regs r;
        r.set_ah(0x40);
        r.set_bx(1);
        r.set_cx(uint16_t(len));
        r.ds = ds;
        r.set_dx(STDOUT_BUFFER);
        p.int86(0x21, r);
    }
    // The count excludes the added CRs.
    return n;
}

void exit(Process& p, int code) {
    x86::Regs r;
    r.set_ax(uint16_t(0x4C00 | (code & 0xFF)));
    p.int86(0x21, r);
    throw std::logic_error("function 4Ch returned");
}

void delay(Process& p, unsigned ms) { p.machine.clock().advance_ms(ms); }

void outp(Process& p, uint16_t port, uint8_t value) { p.machine.ports().out8(port, value); }

uint8_t inp(Process& p, uint16_t port) { return p.machine.ports().in8(port); }

} // namespace dos::crt
