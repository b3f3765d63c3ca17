#pragma once
#include <cstdint>

namespace card {

// The builds of the driver that speak the packet link; the primary build is 2.17 for Windows 95.
enum class Build : uint8_t { V2_17, V2_16_WIN95, V2_16_WIN31, V2_01, V2_00 };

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
        return {0x020D, false, false, ModeRequestForm::None, false, false, "2.00 08/May/96"};
    case Build::V2_17:
    default:
        return {0x020E, true, true, ModeRequestForm::Size, true, true, "2.17 21/Apr/98"};
    }
}

} // namespace card
