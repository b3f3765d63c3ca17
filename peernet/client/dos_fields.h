#pragma once
// The fields of DOS's records and the DOS errors that the redirector and print capture share.
#include <cstdint>

namespace peernet::client {

// DOS errors the client reports itself.
constexpr uint16_t E_INVALID_FUNCTION = 0x01, E_FILE_NOT_FOUND = 0x02, E_PATH_NOT_FOUND = 0x03, E_ACCESS_DENIED = 0x05,
                   E_NO_MORE_FILES = 0x12, E_BAD_DEVICE = 0x24, E_REDIRECTION_NOT_FOUND = 0x25, E_BAD_NET_NAME = 0x27,
                   E_SUBSTITUTED = 0x29, E_JOB_OPEN = 0x36, E_NETWORK_ERROR = 0x3B, E_CREATE_DENIED = 0x41,
                   E_TABLE_FULL = 0x54, E_ALREADY_REDIRECTED = 0x55, E_NOT_A_PRINTER = 0x57;

// SFT fields.
constexpr uint16_t SFT_HANDLES = 0x00, SFT_MODE = 0x02, SFT_ATTRIBUTE = 0x04, SFT_DEVICE_INFO = 0x05, SFT_DEVICE = 0x07,
                   SFT_OPEN_NUMBER = 0x0B, SFT_TIME = 0x0D, SFT_DATE = 0x0F, SFT_SIZE = 0x11, SFT_POSITION = 0x15,
                   SFT_RIGHTS = 0x1A, SFT_HANDLE = 0x1B, SFT_CAPTURE_SLOT = 0x1D, SFT_CONNECTION = 0x1F,
                   SFT_NAME = 0x20, SFT_OWNER = 0x31;
constexpr uint16_t DEVINFO_CHARACTER = 0x0080, DEVINFO_NOT_WRITTEN = 0x0040, DEVINFO_CAPTURED = 0x0800,
                   DEVINFO_DATE_SET = 0x4000, DEVINFO_REMOTE = 0x8000;
// The server handle of a captured printer's SFT.
constexpr uint16_t CAPTURE_MARKER = 0xFFFD;

// Rights byte against the access an operation needs: 0 read, 1 write/create/delete, 2 directory, name and
// attribute changes.
bool rights_allow(uint8_t rights, int access);
// A request's failure as the DOS error the caller sees.
uint16_t dos_error(uint16_t result);

} // namespace peernet::client
