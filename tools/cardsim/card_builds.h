#pragma once
#include "display/card/builds.h"

#include <string>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace cardsim {

// The card display driver's build named by its version ("2.17", "2.16", "2.16-win31", "2.01", "2.00",
// "1.99", "1.92a", "1.81", "1.73", "1.69"); std::invalid_argument for any other text.
card::Build card_build(const std::string& version);

// --build VERSION, refusing any version card_build() does not know.
CLI::Option* add_card_build(CLI::App& app, std::string& version);

} // namespace cardsim
