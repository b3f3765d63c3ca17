/*
 * Shows the drivers' message boxes and about dialog through the User interface and puts the
 * Windows version into comparable form.
 */
#include "sound/common/boxes.h"

namespace sound {

void show_string_box(win16::User& u, x86::Memory& mem, uint16_t instance, x86::FarPtr buffer, uint16_t size,
                     uint16_t id) {
    u.LoadString(instance, id, buffer, size);
    // The text is read back from emulated memory, at most size - 1 bytes, so size must be at least
    // 1.
    u.MessageBox(0, mem.read_cstring(buffer, uint32_t(size - 1)), "Sound Blaster",
                 win16::MB_SYSTEMMODAL | win16::MB_ICONHAND);
}

int16_t show_about_dialog(win16::User& u, uint16_t instance, uint16_t parent) {
    return u.DialogBox(instance, DIALOG_ABOUT, parent, [&u](uint16_t dialog, uint16_t msg, uint16_t wparam, uint32_t) {
        if (msg != win16::WM_COMMAND) return int16_t(0);
        // Other commands count as handled but leave the dialog open.
        if (wparam == 1) u.EndDialog(dialog, 0);
        return int16_t(1);
    });
}

uint16_t windows_version(const win16::Kernel& k) {
    // GetVersion has the major number in the low byte: 0x0A03 becomes 0x030A.
    uint16_t v = k.GetVersion();
    return uint16_t((v & 0xFF) << 8 | v >> 8);
}

} // namespace sound
