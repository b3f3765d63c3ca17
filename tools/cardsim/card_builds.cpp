/*
 * Translates version texts into display driver builds through one table, which also supplies the
 * names the option accepts and the list in the error text, so a new entry reaches all three.
 */
#include "tools/cardsim/card_builds.h"

#include <CLI/CLI.hpp>

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cardsim {

namespace {
using card::Build;
// The 10 must follow the number of entries: a larger one would leave null names at the end for the
// loops to read.
constexpr std::array<std::pair<const char*, Build>, 10> BUILDS{{
    {"2.17", Build::V2_17}, {"2.16", Build::V2_16_WIN95}, {"2.16-win31", Build::V2_16_WIN31},
    {"2.01", Build::V2_01}, {"2.00", Build::V2_00}, {"1.99", Build::V1_99}, {"1.92a", Build::V1_92A},
    {"1.81", Build::V1_81}, {"1.73", Build::V1_73}, {"1.69", Build::V1_69},
}};
} // namespace

card::Build card_build(const std::string& version) {
    std::string names;
    for (const auto& [name, build] : BUILDS) {
        if (version == name) return build;
        names += names.empty() ? name : std::string(", ") + name;
    }
    throw std::invalid_argument("--build must be one of " + names);
}

CLI::Option* add_card_build(CLI::App& app, std::string& version) {
    std::vector<std::string> names;
    for (const auto& build : BUILDS) names.push_back(build.first);
    return app.add_option("--build", version, "the display driver's build, by its version")
        ->check(CLI::IsMember(names));
}

} // namespace cardsim
