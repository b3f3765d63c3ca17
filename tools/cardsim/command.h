#pragma once
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace cardsim {

using Args = std::vector<std::string>;

// A subcommand registers itself from its own file with a static Command. Those given a demo order also run,
// in that order and without arguments, as part of `cardsim demo`.
struct Command {
    std::string name;
    std::string usage;
    std::function<int(const Args&, std::ostream&)> run;
    int demo_order = -1;

    Command(std::string n, std::string u, std::function<int(const Args&, std::ostream&)> r, int demo = -1);
};

const std::vector<const Command*>& commands();

// "--name value" lookup; returns fallback when absent. Throws std::invalid_argument when the value is missing.
std::string option(const Args& args, const std::string& name, const std::string& fallback);
bool has_flag(const Args& args, const std::string& name);

} // namespace cardsim
