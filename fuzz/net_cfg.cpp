// NET.CFG as any file may hold it, in the blocks of 256 bytes that DOS reads: the shared tokenizer gives
// tokens of at most 31 characters and comes to the end, and the client's reading keeps at most its five
// routes, whatever the file holds.
#include "peernet/client/config.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

peernet::BlockReader blocks_of(const uint8_t* data, size_t size, size_t& at) {
    return [data, size, &at](uint8_t* buffer, unsigned max) {
        unsigned n = unsigned(std::min<size_t>(max, size - at));
        std::memcpy(buffer, data + at, n);
        at += n;
        return n;
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    peernet::BlockReader read = blocks_of(data, size, at);
    peernet::ConfigTokenizer tokens(read);
    std::string token;
    char ended = 0;
    for (size_t n = 0; tokens.next(token, ended); ++n)
        if (token.empty() || token.size() > 31 || n > size) std::abort();

    at = 0;
    peernet::client::Config config;
    peernet::client::read_config(config, read, [](const std::string&) {});
    if (config.routes.size() > peernet::client::Config::MAX_ROUTES) std::abort();
    return 0;
}
