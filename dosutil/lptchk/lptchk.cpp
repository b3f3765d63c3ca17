/*
 * Each step writes a value to a port and prints what the same port then returns. Nothing is
 * compared, so the exit code is 0 whatever is read.
 */
#include "dosutil/lptchk/lptchk.h"

#include "platform/dos/crt.h"

namespace lptchk {

namespace {

void write_and_read_back(dos::Process& p, const char* announcement, uint16_t port, uint8_t value) {
    dos::crt::printf(p, "%s", announcement);
    dos::crt::outp(p, port, value);
    dos::crt::printf(p, "Read back data %02Xh\n", dos::crt::inp(p, port));
}

} // namespace

int main(dos::Process& p) {
    write_and_read_back(p, "Writing 0Ch to ctrl port..", LPT_CONTROL, 0x0C);
    write_and_read_back(p, "Writing AAh to data port..", LPT_DATA, 0xAA);
    write_and_read_back(p, "Writing 55h to data port..", LPT_DATA, 0x55);
    write_and_read_back(p, "Writing ECh to ctrl port..", LPT_CONTROL, 0xEC);
    // Replaces the ECh of the last test with 0Ch before the status is read.
    dos::crt::outp(p, LPT_CONTROL, 0x0C);
    dos::crt::printf(p, "Status port reads %02Xh\n", dos::crt::inp(p, LPT_STATUS));
    return 0;
}

} // namespace lptchk
