#pragma once
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cardsim {

// What `cardsim demo` leaves behind: the folder it writes into and the files written there, listed at its end.
class DemoFiles {
public:
    explicit DemoFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // The path for `name` in the folder, recorded as one of the demo's files (a folder: every file in it).
    std::filesystem::path path(const std::string& name);
    // What was recorded and exists, folders expanded to their files.
    std::vector<std::filesystem::path> written() const;

private:
    std::filesystem::path dir_;
    std::vector<std::filesystem::path> paths_;
};

// A command's run once its options are parsed, writing what it tells to `out`.
using Run = std::function<int(std::ostream& out)>;

// A subcommand registers itself from its own file with a static Command: `define` declares its options on its
// CLI11 subcommand and returns the run that uses them. Those given a demo order also run, in that order, as
// part of `cardsim demo`: `demo` when there is one, otherwise the command with its defaults.
struct Command {
    std::string name;
    std::string description;
    std::function<Run(CLI::App&)> define;
    int demo_order = -1;
    std::function<int(DemoFiles&, std::ostream&)> demo;

    Command(std::string n, std::string d, std::function<Run(CLI::App&)> def, int order = -1,
            std::function<int(DemoFiles&, std::ostream&)> dem = {});
};

const std::vector<const Command*>& commands();

// A usage error the options alone cannot show (a combination, a value checked against a file): exit status 2.
struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

} // namespace cardsim
