#pragma once
#include <cstdint>

// Where the server keeps its fixed data at the start of its data segment; the tables follow at SIZE.
namespace peernet::server::fixed {

constexpr uint16_t CODE_PARAGRAPHS = 0x80;  // the code segment between the PSP and the data segment
constexpr uint16_t MESSAGE = 0x000, MESSAGE_SIZE = 0xE0;   // console texts ("$"-terminated), in pieces
constexpr uint16_t WINDOWS_FLAG = 0x0E0;      // byte: set while enhanced-mode Windows runs
constexpr uint16_t CRITICAL_COUNT = 0x0E2;    // word: DOS's critical-section count, kept with VTRLSERV
constexpr uint16_t STARTUP_RECORD = 0x0E4;    // Windows start-up record, 18 bytes
constexpr uint16_t LOOKUP_HEADER = 0x100;     // IPX header of the lookup listen and reply, 30 bytes
constexpr uint16_t WATCHDOG_SEND = 0x120;     // IPX header and 3-byte message, 33 bytes
constexpr uint16_t WATCHDOG_LISTEN = 0x148;   // the same for the listen
constexpr uint16_t POPUP_PACKET = 0x170;      // IPX header and the 60-byte pop-up message, 90 bytes
constexpr uint16_t POPUP_ECB = 0x1D0;         // its ECB with one fragment
constexpr uint16_t ECBS = 0x200, ECB_STRIDE = 0x30;
// The ECBs in their order: three listens, the reply, the error reply, the read-ahead reply, the lookup
// listen, the watchdog listen and send.
constexpr unsigned ECB_LISTEN = 0, ECB_REPLY = 3, ECB_ERROR = 4, ECB_READ_AHEAD = 5, ECB_LOOKUP = 6,
                   ECB_WATCHDOG_LISTEN = 7, ECB_WATCHDOG_SEND = 8, ECB_COUNT = 9;
constexpr uint16_t ERROR_PACKET = 0x3B0;     // 39 bytes
constexpr uint16_t SAVED_VECTORS = 0x3E0;    // 10 far pointers
constexpr uint16_t SOCKETS = 0x410;          // request, watchdog, lookup
constexpr uint16_t IPX_ENTRY = 0x418;        // far pointer
constexpr uint16_t OWN_ADDRESS = 0x41C;      // network (4), node (6)
constexpr uint16_t SERVER_CALL = 0x430;      // ServerCallParameters, 22 bytes
constexpr uint16_t SCRATCH = 0x450;          // start-up reads, up to 0x100 bytes (0xA0 inside a printer area)
constexpr uint16_t SAVED_CWD = 0x4F0;        // "C:\" and drive C's directory while a printer area is current
constexpr uint16_t FILE_NAME = 0x550;        // a DOS file name, up to 0x50 bytes
constexpr uint16_t PROGRAM_PATH = 0x5A0;     // 64 bytes
constexpr uint16_t SERVER_NAME = 0x5E0;      // 16 bytes and a NUL
constexpr uint16_t STACK = 0x600, STACK_SIZE = 0x200;
constexpr uint16_t SIZE = 0x800;

} // namespace peernet::server::fixed
