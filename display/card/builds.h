#pragma once
#include <cstdint>

namespace card {

// The builds of the driver. The primary build is 2.17 for Windows 95; 2.16 to 2.00 speak the packet link, the
// builds before 2.00 the port link: 1.99, 1.81 to 1.92 (one build for the range), 1.92a, 1.71 to 1.73 (one
// build for the range) and 1.69.
enum class Build : uint8_t { V2_17, V2_16_WIN95, V2_16_WIN31, V2_01, V2_00, V1_99, V1_92A, V1_81, V1_73, V1_69 };

// How the mode request goes to the host at load and at REENABLE.
enum class ModeRequestForm : uint8_t { None, ResolutionIndex, Size };

struct BuildTraits {
    uint16_t demanded_version;       // the one ARM support version this build accepts
    bool doorbell;                   // rings the window's doorbell byte
    bool windows95;                  // library entry, settings, REENABLE, virtual display device calls
    ModeRequestForm mode_request;
    bool load_exchange;              // sends the load exchange after the mode request
    bool reset_callback;             // registers with the virtual display device, export 702
    const char* version_text;        // as the wrong-version message names the build
    bool port_link = false;          // speaks the port link instead of the packet link
    bool flags_word = true;          // the port link's probe result has a flags word
    bool colour_table_48 = false;    // GETCOLORTABLE answers from the 48-colour table
    uint16_t dib_diag_port = 0x300;  // where a refused DIB's diagnostic word goes
    bool rle_to_screen = true;       // SETDIBITSTODEVICE draws compressed DIBs
};

constexpr BuildTraits traits(Build b) {
    switch (b) {
    case Build::V2_16_WIN95:
        return {0x020E, true, true, ModeRequestForm::ResolutionIndex, false, false, "2.16 12/Nov/97"};
    case Build::V2_16_WIN31:
        return {0x020E, true, false, ModeRequestForm::None, false, false, "2.16 12/Nov/97"};
    case Build::V2_01:
        return {0x020D, false, false, ModeRequestForm::None, false, false, "2.01 20/May/96"};
    case Build::V2_00:
        return {0x020D, false, false, ModeRequestForm::None, false, false, "2.00 08/May/96", false, true, true};
    case Build::V1_99:
        return {0x020B, false, false, ModeRequestForm::None, false, false, "1.99 06/Feb/96", true, true, true};
    case Build::V1_92A:
        return {0x020B, false, false, ModeRequestForm::None, false, false, "1.92a", true, true, true, 0x312};
    case Build::V1_81:
        return {0x020B, false, false, ModeRequestForm::None, false, false, "1.81", true, true, true};
    case Build::V1_73:
        return {0x0207, false, false, ModeRequestForm::None, false, false, "1.73", true, false, true};
    case Build::V1_69:
        return {0x0206, false, false, ModeRequestForm::None, false, false, "1.69", true, false, true, 0x300, false};
    case Build::V2_17:
    default:
        return {0x020E, true, true, ModeRequestForm::Size, true, true, "2.17 21/Apr/98"};
    }
}

} // namespace card
