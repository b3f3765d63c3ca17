#pragma once
#include "platform/dos/dos.h"

namespace lptchk {

constexpr uint16_t LPT_DATA = 0x378, LPT_STATUS = 0x379, LPT_CONTROL = 0x37A;

// Writes test patterns to the first parallel port's registers and prints what reads back.
int main(dos::Process& p);

} // namespace lptchk
