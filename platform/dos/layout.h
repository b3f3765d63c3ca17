#pragma once
#include <cstdint>

namespace dos {

// Where the kernel keeps its structures inside its data segment, for the DOS 3 layout and the DOS 4+ one.
// Programs that reach into DOS (redirectors, servers) use absolute offsets from this segment or offsets
// relative to the swappable data area; both agree because the area starts at `sda`.
struct Layout {
    uint16_t sda;                 // swappable data area: +0 critical-error flag, +1 InDOS, +3 locus, +4 error
    uint16_t patch_list;          // zero-ended words: the critical-section patch sites
    uint16_t search_attribute;    // attribute of the current find
    uint16_t first_name_ptr;      // near pointer to the first qualified name of the current call
    uint16_t second_name_ptr;     // near pointer to the second (rename target)
    uint16_t current_cds;         // far pointer to the CDS of the current call (offset FFFFh: none)
    uint16_t extended_open_action;  // DOS 4+: the action word of function 6Ch (0 when the layout has none)
    uint16_t extended_attribute;  // DOS 4+ (0 when none)
    uint8_t sft_entry;            // size of a system file table entry
    uint8_t cds_entry;            // size of a current directory structure
    uint16_t sda_in_dos_size;     // what function 5D06h reports
    uint16_t sda_always_size;
};

constexpr Layout DOS3_LAYOUT{0x02CE, 0x02C3, 0x0508, 0x054A, 0x054C, 0x053A, 0, 0, 0x35, 0x51, 0x0700, 0x18};
constexpr Layout DOS4_LAYOUT{0x0320, 0x0315, 0x056D, 0x05B2, 0x05B4, 0x05A2, 0x05F4, 0x05FF, 0x3B, 0x58, 0x0780, 0x18};

// Offsets inside the swappable data area (both layouts).
constexpr uint16_t SDA_CRITICAL_ERROR = 0x00, SDA_IN_DOS = 0x01, SDA_ERROR_DRIVE = 0x02, SDA_LOCUS = 0x03,
                   SDA_EXTENDED_ERROR = 0x04, SDA_ACTION = 0x06, SDA_CLASS = 0x07, SDA_DTA = 0x0C,
                   SDA_CURRENT_PSP = 0x10, SDA_RETURN_CODE = 0x14, SDA_CURRENT_DRIVE = 0x16;
// The two 128-byte qualified-name buffers the name pointers point at, and the redirector's find area.
constexpr uint16_t SDA_NAME1 = 0xA0, SDA_NAME2 = 0x120, SDA_FIND_AREA = 0x1A0;

// Absolute offsets that do not depend on the version.
constexpr uint16_t SHARING_RETRY_COUNT = 0x001A, SHARING_RETRY_DELAY = 0x001C, LIST_OF_LISTS = 0x0026;

// Fields of the list of lists (relative to it).
constexpr uint16_t LOL_FIRST_MCB = 0xFFFE, LOL_SFT = 0x04, LOL_CON_DEVICE = 0x0C, LOL_CDS = 0x16, LOL_FCB_SFT = 0x1A,
                   LOL_BLOCK_DEVICES = 0x20, LOL_LASTDRIVE = 0x21, LOL_NUL_DEVICE = 0x22;

// Fields of a system file table entry (both layouts) and of an SFT block.
constexpr uint16_t SFT_HANDLES = 0x00, SFT_MODE = 0x02, SFT_ATTRIBUTE = 0x04, SFT_DEVICE_INFO = 0x05,
                   SFT_DEVICE = 0x07, SFT_TIME = 0x0D, SFT_DATE = 0x0F, SFT_SIZE = 0x11, SFT_POSITION = 0x15,
                   SFT_NAME = 0x20, SFT_OWNER = 0x31;
constexpr uint16_t SFT_BLOCK_NEXT = 0x00, SFT_BLOCK_COUNT = 0x04, SFT_BLOCK_ENTRIES = 0x06;
// Device information bits.
constexpr uint16_t DEVINFO_CHARACTER = 0x0080, DEVINFO_NOT_WRITTEN = 0x0040, DEVINFO_REMOTE = 0x8000,
                   DEVINFO_DATE_SET = 0x4000;

// Fields of a current directory structure (both layouts).
constexpr uint16_t CDS_PATH = 0x00, CDS_FLAGS = 0x43, CDS_REDIRECTOR_45 = 0x45, CDS_REDIRECTOR_47 = 0x47,
                   CDS_ROOT_LENGTH = 0x4F;
constexpr uint16_t CDS_NETWORK = 0x8000, CDS_PHYSICAL = 0x4000, CDS_SUBSTITUTED = 0x1000;

// Device header fields.
constexpr uint16_t DEVICE_NEXT = 0x00, DEVICE_ATTRIBUTE = 0x04, DEVICE_NAME = 0x0A;

} // namespace dos
