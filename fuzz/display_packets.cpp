// Command packets as a guest's driver may send them to the display host, one after another: each record is
// the command byte, a byte whose bit 0 says window (1) or data port (0), a 16-bit length and that many bytes.
// The host answers or ignores each, its screen stays within the largest mode it shows, and the picture with
// the cursor can be made from what they left.
#include "host/display/arm_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
constexpr unsigned MAX_PACKETS = 64;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static x86::Machine machine;  // pooled: the host only claims its ports on it
    static std::vector<uint8_t> window(host::ArmSupport::WINDOW_SIZE);
    host::ArmSupport h(machine);
    h.info.width = 64;  // a small screen keeps runs quick; MODE may change it
    h.info.height = 48;
    for (unsigned n = 0; n < MAX_PACKETS && size >= 4; ++n) {
        uint8_t command = data[0];
        bool through_window = data[1] & 1;
        size_t length = std::min<size_t>(size_t(data[2] | data[3] << 8), size - 4);
        std::span<const uint8_t> bytes(data + 4, length);
        data += 4 + length;
        size -= 4 + length;
        host::ArmSupport::Packet p;
        if (through_window) {
            std::fill(window.begin(), window.end(), 0);
            std::copy_n(bytes.begin(), std::min(bytes.size(), window.size()), window.begin());
            p = h.window_packet(command, window);
        } else {
            p = h.port_packet(command, bytes);
        }
        h.carry_out(p);
        const host::Screen& s = h.screen();
        if (s.width() > host::ArmSupport::MAX_WIDTH || s.height() > host::ArmSupport::MAX_HEIGHT ||
            s.bytes().size() != size_t(s.row_bytes()) * s.height())
            std::abort();
    }
    h.picture();  // the screen as shown, with the cursor the packets left
    return 0;
}
