/*
 * Passes the colour and object entries on to a PhysicalObjects built for the one call from the
 * kernel's memory and the current format. Nothing is kept between calls, so a format change shows
 * at the next call; the raster engine holds its own format and has to be told.
 */
#include "display/card/driver.h"

namespace card {

// The class's constants and routines become the engine's for every drawing call until the next ENABLE.
void CardDriver::select_mode_routines() { raster_.set_format(format()); }

uint32_t CardDriver::COLORINFO(x86::FarPtr lpDestDev, uint32_t dwColorIn, x86::FarPtr lpPhysColour) {
    return PhysicalObjects(kernel_.memory(), format()).COLORINFO(lpDestDev, dwColorIn, lpPhysColour);
}

uint32_t CardDriver::REALIZEOBJECT(x86::FarPtr lpDestDev, int16_t style, x86::FarPtr lpInObj, x86::FarPtr lpOutObj,
                                   x86::FarPtr lpTextXForm) {
    return PhysicalObjects(kernel_.memory(), format()).REALIZEOBJECT(lpDestDev, style, lpInObj, lpOutObj, lpTextXForm);
}

int16_t CardDriver::ENUMOBJ(x86::FarPtr lpDestDev, int16_t style, const PhysicalObjects::EnumCallback& callback,
                            uint32_t lpClientData) {
    // ENUMOBJ alone needs an extra far pointer, offset ENUM_OBJECT under the selector data_sel_.
    return PhysicalObjects(kernel_.memory(), format())
        .ENUMOBJ(lpDestDev, style, callback, lpClientData, {data_sel_, ENUM_OBJECT});
}

} // namespace card
