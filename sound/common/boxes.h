#pragma once
#include "platform/win16/kernel.h"
#include "platform/win16/user.h"

#include <cstdint>

namespace sound {

// What both multimedia drivers show the user: their message boxes, titled with the card's name, and the
// about dialog, which its OK button closes.
constexpr uint16_t DIALOG_ABOUT = 42;

// Loads string `id` of the driver's resources into `buffer` (`size` bytes) and shows it system-modal.
void show_string_box(win16::User& u, x86::Memory& mem, uint16_t instance, x86::FarPtr buffer, uint16_t size,
                     uint16_t id);
int16_t show_about_dialog(win16::User& u, uint16_t instance, uint16_t parent);
// The Windows version with the major number in the high byte (3.10 is 030Ah).
uint16_t windows_version(const win16::Kernel& k);

} // namespace sound
