// WAV files as a user may give them to cardsim play: each is refused with wav::Error or read to its end in
// whole frames of 8-bit or 16-bit PCM in one or two channels.
#include "tools/wav/wav.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<wav::Reader> reader;
    try {
        reader = wav::Reader::open(std::span(data, size));
    } catch (const wav::Error&) {
        return 0;
    }
    const wav::Format& f = reader->format();
    if ((f.bits != 8 && f.bits != 16) || (f.channels != 1 && f.channels != 2)) std::abort();
    std::vector<uint8_t> block(4096 + 3);  // not a whole number of frames
    uint64_t frames = 0;
    for (size_t n; (n = reader->read(block)) != 0; frames += n / f.block_align())
        if (n > block.size() || n % f.block_align() != 0) std::abort();
    if (frames > reader->frames()) std::abort();
    return 0;
}
