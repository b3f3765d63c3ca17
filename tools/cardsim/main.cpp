#include "tools/cardsim/command.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace cardsim {

namespace {
std::vector<const Command*>& registry() {
    static std::vector<const Command*> all;
    return all;
}
} // namespace

Command::Command(std::string n, std::string u, std::function<int(const Args&, std::ostream&)> r, int demo)
    : name(std::move(n)), usage(std::move(u)), run(std::move(r)), demo_order(demo) {
    registry().push_back(this);
}

const std::vector<const Command*>& commands() { return registry(); }

std::string option(const Args& args, const std::string& name, const std::string& fallback) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return fallback;
    if (++it == args.end()) throw std::invalid_argument(name + " needs a value");
    return *it;
}

bool has_flag(const Args& args, const std::string& name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

namespace {

int usage(std::ostream& out) {
    out << "usage: cardsim COMMAND [options]\n  demo\n";
    std::vector<const Command*> sorted = commands();
    std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
    for (const Command* c : sorted) out << "  " << c->name << " " << c->usage << "\n";
    return 2;
}

int run_demo(std::ostream& out) {
    std::vector<const Command*> demos;
    for (const Command* c : commands())
        if (c->demo_order >= 0) demos.push_back(c);
    std::sort(demos.begin(), demos.end(), [](auto a, auto b) { return a->demo_order < b->demo_order; });
    for (const Command* c : demos) {
        out << "== cardsim " << c->name << " ==\n";
        if (int rc = c->run({}, out); rc != 0) {
            out << "cardsim " << c->name << " failed with " << rc << "\n";
            return rc;
        }
        out << "\n";
    }
    return 0;
}

} // namespace
} // namespace cardsim

int main(int argc, char** argv) {
    using namespace cardsim;
    if (argc < 2) return usage(std::cerr);
    std::string name = argv[1];
    Args args(argv + 2, argv + argc);
    try {
        if (name == "demo") return run_demo(std::cout);
        for (const Command* c : commands())
            if (c->name == name) return c->run(args, std::cout);
    } catch (const std::exception& e) {
        std::cerr << "cardsim " << name << ": " << e.what() << "\n";
        return 1;
    }
    return usage(std::cerr);
}
