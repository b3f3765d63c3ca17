#pragma once
#include "platform/dos/dos.h"

namespace dos::crt {

// The pieces of a DOS C runtime that the programs use. printf formats as the C library does, turns "\n"
// into CR LF as text mode does, and writes through int 21h function 40h on handle 1 from a buffer in the
// program's data segment.
[[gnu::format(printf, 2, 3)]] int printf(Process& p, const char* fmt, ...);
// exit(): int 21h function 4Ch; does not return.
[[noreturn]] void exit(Process& p, int code);
void outp(Process& p, uint16_t port, uint8_t value);
// delay(): lets `ms` milliseconds of virtual time pass, as the library's calibrated wait loop would.
void delay(Process& p, unsigned ms);
uint8_t inp(Process& p, uint16_t port);

} // namespace dos::crt
