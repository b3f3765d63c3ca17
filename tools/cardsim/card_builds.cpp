#include "tools/cardsim/card_builds.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace cardsim {

card::Build card_build(const std::string& version) {
    using card::Build;
    static constexpr std::array<std::pair<const char*, Build>, 10> BUILDS{{
        {"2.17", Build::V2_17}, {"2.16", Build::V2_16_WIN95}, {"2.16-win31", Build::V2_16_WIN31},
        {"2.01", Build::V2_01}, {"2.00", Build::V2_00}, {"1.99", Build::V1_99}, {"1.92a", Build::V1_92A},
        {"1.81", Build::V1_81}, {"1.73", Build::V1_73}, {"1.69", Build::V1_69},
    }};
    std::string names;
    for (const auto& [name, build] : BUILDS) {
        if (version == name) return build;
        names += names.empty() ? name : std::string(", ") + name;
    }
    throw std::invalid_argument("--build must be one of " + names);
}

} // namespace cardsim
