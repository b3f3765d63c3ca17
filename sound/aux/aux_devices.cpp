#include "platform/win16/mmsystem_devices.h"
#include "sound/aux/mirfoaux.h"

#include <algorithm>

namespace sound {

namespace {

constexpr uint16_t CAPS_SCRATCH = 0x120;

// A 16-bit volume word from a register level: the level's bits repeated from the top of the word down,
// the last copy cut off where the word ends.
uint16_t volume_word(uint8_t reg, uint8_t mask) {
    unsigned bits = mask == 0xC0 ? 2 : 5;
    unsigned level = (reg & mask) >> (8 - bits);
    uint32_t word = 0;
    for (int shift = 16 - int(bits); shift > -int(bits); shift -= int(bits))
        word |= shift >= 0 ? level << shift : level >> -shift;
    return uint16_t(word);
}

uint8_t level_byte(uint16_t word, uint8_t mask) { return uint8_t(word >> 8) & mask; }

} // namespace

uint32_t Mirfoaux::AUXMESSAGE(uint16_t device, uint16_t msg, uint32_t, uint32_t param1, uint32_t param2) {
    if (!enable_count_) {
        if (msg == win16::DRVM_INIT) {
            show_pending_error();
            return 0;
        }
        return msg == win16::AUXDM_GETNUMDEVS ? 0 : win16::MMSYSERR_NOTENABLED;
    }
    if (device >= DEVICE_COUNT) return win16::MMSYSERR_BADDEVICEID;
    AuxLine& line = lines_[device];
    x86::FarPtr p1 = x86::FarPtr::from_dword(param1);
    switch (msg) {
    case win16::AUXDM_GETNUMDEVS:
        return DEVICE_COUNT;
    case win16::AUXDM_GETDEVCAPS:
        aux_get_caps(line, p1, param2);
        return 0;
    // The mixer is the card's: in enhanced mode it is held for the accesses, so that the virtual device
    // never hands it (and the FM ports with it) to this machine for good.
    case win16::AUXDM_GETVOLUME: {
        uint32_t volume = 0;
        hw_.holding_card([&] { volume = aux_get_volume(line); });
        mem().write32(p1, volume);
        return 0;
    }
    case win16::AUXDM_SETVOLUME:
        hw_.holding_card([&] { aux_set_volume(line, param1); });
        return 0;
    case AUX_MSG_READ_MIXER: {
        uint8_t value = 0;
        hw_.holding_card([&] { value = hw_.mixer_read(uint8_t(param2)); });
        mem().write8(p1, value);
        return 0;
    }
    case AUX_MSG_WRITE_MIXER:
        hw_.holding_card([&] { hw_.mixer_write(uint8_t(param1), uint8_t(param2)); });
        return 0;
    default:
        return win16::MMSYSERR_NOTSUPPORTED;
    }
}

void Mirfoaux::aux_get_caps(AuxLine& line, x86::FarPtr dst, uint32_t size) {
    win16::AuxCaps caps{};
    caps.wMid = 2;
    caps.wPid = line.pid;
    caps.vDriverVersion = 0x0104;
    caps.wTechnology = line.technology;
    caps.dwSupport = line.support;
    x86::FarPtr scratch{ds_, CAPS_SCRATCH};
    mem().write(scratch, caps);
    u_.LoadString(instance_, line.name_id, scratch + offsetof(win16::AuxCaps, szPname), 32);
    uint32_t n = std::min<uint32_t>(size, sizeof caps);
    if (n) mem().write_bytes(dst, mem().read_bytes(scratch, n));
}

// The cached words go back while the registers still hold what they set; a register changed by someone
// else gives words rebuilt from its level.
uint32_t Mirfoaux::aux_get_volume(AuxLine& line) {
    uint16_t left = uint16_t(line.cached), right = uint16_t(line.cached >> 16);
    uint8_t l = hw_.mixer_read(line.left) & line.level_mask;
    if (line.support & win16::AUXCAPS_LRVOLUME) {
        uint8_t r = hw_.mixer_read(line.right) & line.level_mask;
        if (l == level_byte(left, line.level_mask) && r == level_byte(right, line.level_mask)) return line.cached;
        line.cached = uint32_t(volume_word(r, line.level_mask)) << 16 | volume_word(l, line.level_mask);
    } else {
        if (l == level_byte(left, line.level_mask)) return line.cached;
        line.cached = volume_word(l, line.level_mask);
    }
    return line.cached;
}

void Mirfoaux::aux_set_volume(AuxLine& line, uint32_t volume) {
    if (line.support & win16::AUXCAPS_LRVOLUME) {
        line.cached = volume;
        hw_.mixer_write(line.left, level_byte(uint16_t(volume), line.level_mask));
        hw_.mixer_write(line.right, level_byte(uint16_t(volume >> 16), line.level_mask));
    } else {
        line.cached = uint16_t(volume);
        hw_.mixer_write(line.left, level_byte(uint16_t(volume), line.level_mask));
    }
}

} // namespace sound
