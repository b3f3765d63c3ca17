// Cue sheets as a user's file gives them: any text either parses into tracks the host can serve or is refused
// with a DiscError.
#include "host/cdrom/disc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hostcd::CueSheet sheet;
    try {
        sheet = hostcd::parse_cue(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const hostcd::DiscError&) {
        return 0;
    }
    // What the host relies on: a file, numbered tracks in order, starts that only go forward.
    if (sheet.file.empty() || sheet.tracks.empty()) std::abort();
    for (size_t i = 1; i < sheet.tracks.size(); ++i) {
        const hostcd::Track &a = sheet.tracks[i - 1], &b = sheet.tracks[i];
        if (b.number != a.number + 1 || b.start <= a.start || b.file_offset < a.file_offset) std::abort();
    }
    return 0;
}
