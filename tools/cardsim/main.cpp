/*
 * Collects the scenarios, offers each as a subcommand and runs the one chosen, or the demo, which
 * runs a series of them. Command objects add themselves to a registry as they are constructed,
 * before main starts if they are globals. Then main has each define its options and keeps the Run
 * it returns, to be called only after a successful parse. Exit status 2 means wrong usage and 1 an
 * exception during the run; otherwise the run's own result is passed on.
 */
#include "tools/cardsim/command.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <stdexcept>

namespace cardsim {

namespace {
// The list is a local static, built on first use, because the order in which globals of different
// source files are constructed is not fixed and a Command may register before anything here is
// initialised.
std::vector<const Command*>& registry() {
    static std::vector<const Command*> all;
    return all;
}
} // namespace

// The registry keeps the object's address, so a Command must live as long as the program, as a
// global does. Registration order can vary between builds, which is why both users of the list
// sort it.
Command::Command(std::string n, std::string d, std::function<Run(CLI::App&)> def, int order,
                 std::function<int(DemoFiles&, std::ostream&)> dem)
    : name(std::move(n)), description(std::move(d)), define(std::move(def)), demo_order(order), demo(std::move(dem)) {
    registry().push_back(this);
}

const std::vector<const Command*>& commands() { return registry(); }

// Only notes the path; creating the file is up to the caller. Ask once for each name, since a
// repeated name is listed twice by written().
std::filesystem::path DemoFiles::path(const std::string& name) {
    paths_.push_back(dir_ / name);
    return paths_.back();
}

// Keeps the order in which paths were asked for and passes over those that were never created. A
// folder is replaced by the regular files below it.
std::vector<std::filesystem::path> DemoFiles::written() const {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const fs::path& p : paths_) {
        if (fs::is_directory(p)) {
            std::vector<fs::path> inside;
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) inside.push_back(e.path());
            // Directory iteration has no fixed order, so sorting keeps the listing the same from
            // run to run.
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else if (fs::exists(p)) {
            files.push_back(p);
        }
    }
    return files;
}

namespace {

// Runs a command's own run, telling its failure in one line: exit status 2 for a usage error, 1 for anything
// that failed while it ran.
int guarded(const std::string& name, const std::function<int()>& run) {
    try {
        return run();
    } catch (const UsageError& e) {
        std::cerr << "cardsim " << name << ": " << e.what() << "\n";
        return 2;
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its handler must stand before the general one.
        std::cerr << "cardsim " << name << ": out of memory\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "cardsim " << name << ": " << e.what() << "\n";
        return 1;
    }
}

// A scenario's own run in the demo: its defaults, parsed as if given no options.
int run_with_defaults(const Command& c, std::ostream& out) {
    // Uses a new App, so define is called a second time for a command main has already defined.
    // Each call must therefore set up its own options.
    CLI::App app{c.description, c.name};
    Run run = c.define(app);
    app.parse(std::vector<std::string>{});
    return run(out);
}

int run_demo(const std::filesystem::path& dir, std::ostream& out) {
    std::vector<const Command*> demos;
    // A negative demo_order keeps a command out of the demo.
    for (const Command* c : commands())
        if (c->demo_order >= 0) demos.push_back(c);
    std::sort(demos.begin(), demos.end(), [](auto a, auto b) { return a->demo_order < b->demo_order; });
    std::filesystem::create_directories(dir);
    DemoFiles files(dir);
    // Which scenario is running, on a terminal only: one line, rewritten in place.
    const bool progress = ::isatty(STDERR_FILENO);
    for (size_t i = 0; i < demos.size(); ++i) {
        const Command* c = demos[i];
        if (progress) std::cerr << "\r\033[K[" << i + 1 << "/" << demos.size() << "] " << c->name << std::flush;
        out << "== cardsim " << c->name << " ==\n";
        int rc = c->demo ? c->demo(files, out) : run_with_defaults(*c, out);
        // Flushed before anything goes to stderr, so that a failure message follows the scenario's
        // own output.
        out.flush();
        // The first failure ends the demo with that scenario's status, and the list of files is
        // not printed.
        if (rc != 0) {
            if (progress) std::cerr << "\r\033[K";
            std::cerr << "cardsim demo: " << c->name << " failed with exit status " << rc << "\n";
            return rc;
        }
        out << "\n";
    }
    if (progress) std::cerr << "\r\033[K" << std::flush;
    out << "the demo wrote:\n";
    for (const auto& p : files.written()) out << "  " << p.string() << "\n";
    return 0;
}

// CLI11's own text, but for an unknown argument and for a value that is not of the option's type (the option,
// the value and what it takes).
std::string usage_error(const CLI::App& app, const CLI::ParseError& e) {
    // An unknown argument is named first, whatever else is wrong.
    if (std::vector<std::string> extra = app.remaining(); !extra.empty())
        return "The following argument was not expected: " + extra.front();
    const std::string text = e.what(), prefix = "Could not convert: ";
    const size_t eq = text.find(" = ");
    // Rewording needs the right exception type, the prefix and the " = " separator; otherwise
    // CLI11's text is returned unchanged.
    if (!dynamic_cast<const CLI::ConversionError*>(&e) || !text.starts_with(prefix) || eq == std::string::npos)
        return text;
    // "Could not convert: --x = abc" splits into "--x" and "abc". The first " = " is the one used,
    // so a value may contain another.
    const std::string name = text.substr(prefix.size(), eq - prefix.size()), value = text.substr(eq + 3);
    const CLI::Option* option = app.get_option_no_throw(name);
    return name + ": " + value + " is not " + (option ? option->get_type_name() : std::string("a valid value"));
}

} // namespace
} // namespace cardsim

int main(int argc, char** argv) {
    using namespace cardsim;
    CLI::App app{"Runs the card's PC software on simulated PCs, one scenario a subcommand.", "cardsim"};
    app.require_subcommand(0, 1);
    // Must come before the subcommands are added, as they inherit these defaults when created. It
    // makes the help show each variable's initial value.
    app.option_defaults()->always_capture_default();
    std::vector<std::pair<CLI::App*, Run>> runs;
    std::vector<const Command*> sorted = commands();
    std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
    std::string demo_dir = "demo-out";
    CLI::App* demo = app.add_subcommand("demo", "every scenario in turn, writing what they make into --out DIR");
    demo->add_option("--out", demo_dir, "the folder for the pictures, sounds and files")
        ->type_name("DIR")
        ->check(CLI::Validator([](const std::string& d) { return d.empty() ? "must name a folder" : ""; }, ""));
    for (const Command* c : sorted) {
        CLI::App* sub = app.add_subcommand(c->name, c->description);
        // Every command's define runs on each start, whichever is chosen, so it should declare
        // options and leave the work to the Run.
        runs.emplace_back(sub, c->define(*sub));
    }
    auto known = [&](const std::string& name) {
        return name == "demo" || std::any_of(sorted.begin(), sorted.end(), [&](auto c) { return c->name == name; });
    };
    // Caught before the parse to give a plainer message. Only the first argument is looked at, and
    // one starting with a dash is left to CLI11.
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
        std::cerr << "cardsim: there is no command " << argv[1] << "; cardsim --help lists them\n";
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help by throwing, with exit code 0; app.exit then prints the help
        // text.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string who = "cardsim";
        const CLI::App* in = &app;
        for (const CLI::App* sub : app.get_subcommands()) {
            who += " " + sub->get_name();
            in = sub;
        }
        std::cerr << who << ": " << usage_error(*in, e) << "\n";
        return 2;
    }
    if (demo->parsed()) return guarded("demo", [&] { return run_demo(demo_dir, std::cout); });
    for (auto& [sub, run] : runs)
        if (sub->parsed()) return guarded(sub->get_name(), [&, &r = run] { return r(std::cout); });
    // Reached when no subcommand was given, which the parser allows with its minimum of 0.
    std::cerr << "cardsim: a command is needed; cardsim --help lists them\n";
    return 2;
}
