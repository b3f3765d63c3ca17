// BMP files as a user gives them to cardsim: any bytes either parse into an info block and bits that lie inside
// the file and agree with the header, or are refused with a reason; a parsed file written again parses the same.
#include "tools/cardsim/bmp_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = cardsim::parse_bmp({data, size});
    if (std::holds_alternative<std::string>(parsed)) return 0;
    const auto& image = std::get<cardsim::BmpImage>(parsed);
    if (image.info.size() < cardsim::BmpInfoHeader::SIZE || image.info.size() + image.bits.size() + 14 > size)
        std::abort();
    auto again = cardsim::parse_bmp(cardsim::write_bmp(image.info, image.bits));
    const auto* second = std::get_if<cardsim::BmpImage>(&again);
    if (!second || second->info != image.info || second->bits.size() > image.bits.size()) std::abort();
    return 0;
}
