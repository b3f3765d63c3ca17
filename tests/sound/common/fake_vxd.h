/*
 * Puts a scripted virtual device behind the machine's int 2Fh. A query for its id gets the far
 * address of the entry, and a call there lands in api(), which logs the request and then answers
 * from the fields a test has set. Other int 2Fh calls go on to the handler that was there before.
 */
#pragma once
#include "platform/x86/machine.h"

#include <deque>
#include <vector>

namespace fake {

// The virtual sound device's API as the drivers reach it: int 2Fh AX=1684h BX=0445h hands out its entry, the
// entry answers DX = function with scripted results and logs every call.
struct SoundVxd {
    struct Call {
        uint16_t function, ax, bx;
        friend bool operator==(const Call&, const Call&) = default;
    };
    x86::Machine& m;
    x86::CodeSegment code;
    x86::FarPtr entry, previous;
    std::vector<Call> calls;
    std::deque<uint16_t> acquire_answers;  // 0 once empty
    uint16_t version = 0x0405, port = 0x220;
    bool has_buffer = false;
    uint32_t buffer_physical = 0;
    uint16_t buffer_selector = 0, buffer_size = 0x8000;

    explicit SoundVxd(x86::Machine& machine) : m(machine), code(machine, 0x0190) {
        entry = code.add([this](x86::Regs& r) { api(r); });
        // Both callbacks capture this, so the object must stay at one address for as long as the
        // machine can call them.
        previous = m.hook(0x2F, code.add([this](x86::Regs& r) {
            if (r.ax() == 0x1684 && r.bx() == 0x0445) {
                r.es = entry.seg;
                r.set_di(entry.off);
                return;
            }
            m.call(previous, r);
        }));
    }
    void api(x86::Regs& r) {
        // Logged before the switch, because functions 3 and 5 overwrite DX and the log needs the
        // registers as the caller set them.
        calls.push_back({r.dx(), r.ax(), r.bx()});
        r.set_carry(false);
        switch (r.dx()) {
        case 1: {
            uint16_t a = 0;
            if (!acquire_answers.empty()) {
                a = acquire_answers.front();
                acquire_answers.pop_front();
            }
            r.set_ax(a);
            // Bit 15 alone is not an error: 8000h returns with carry clear, 2 with carry set.
            r.set_carry(a & 0x7FFF);
            break;
        }
        case 2:
            r.set_ax(0);
            break;
        case 3:
            r.set_ax(version);
            r.set_dx(port);
            break;
        case 5:
            if (!has_buffer) {
                r.set_carry(true);
                break;
            }
            r.set_ax(uint16_t(buffer_physical));
            r.set_dx(uint16_t(buffer_physical >> 16));
            r.set_bx(buffer_selector);
            r.set_cx(buffer_size);
            break;
        default:
            r.set_carry(true);
        }
    }
    std::vector<uint16_t> functions() const {
        std::vector<uint16_t> v;
        for (const auto& c : calls) v.push_back(c.function);
        return v;
    }
};

} // namespace fake
