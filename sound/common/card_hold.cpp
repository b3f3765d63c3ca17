/*
 * Runs a group of mixer accesses with the card held when a VxD shares it out, and directly
 * otherwise.
 */
#include "sound/common/hardware.h"

namespace sound {

void SoundHardware::holding_card(const std::function<void()>& mixer_accesses) {
    if (vxd_entry.is_null()) {
        mixer_accesses();
        return;
    }
    bool held = acquire_card() == 0;
    mixer_accesses();
    // A refused acquire was not counted, so releasing would drop another owner's hold.
    if (held) release_card();
}

} // namespace sound
