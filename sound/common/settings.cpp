/*
 * Turns the text of an INI key into a 16-bit number, one hexadecimal character at a time.
 */
#include "sound/common/settings.h"

#include <string>

namespace sound {

uint16_t read_hex_setting(const win16::Kernel& kernel, const char* key, uint16_t fallback) {
    std::string text = kernel.GetPrivateProfileString(SETTINGS_SECTION, key, "", 20, SETTINGS_FILE);
    if (text.empty()) return fallback;
    uint16_t value = 0;
    for (char ch : text) {
        uint8_t c = uint8_t(ch);
        if (c > 0x5A) c = uint8_t(c - 0x20);
        uint8_t digit = uint8_t(c - 0x30);
        // 'A' (41h) left 11h above and becomes 0Ah here.
        if (digit > 9) digit = uint8_t(digit - 7);
        if (digit > 15) break;
        // Only the low 16 bits stay: "12345" gives 2345h.
        value = uint16_t(value * 16 + digit);
    }
    return value;
}

} // namespace sound
