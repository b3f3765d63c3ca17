#pragma once
// The options several subcommands share, declared the same way everywhere.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace cardsim {

// --port N: the IPX hub's UDP port on loopback.
inline CLI::Option* add_hub_port(CLI::App& app, int& port) {
    return app.add_option("--port", port, "the IPX hub's UDP port on 127.0.0.1")->check(CLI::Range(1, 65535));
}

// --bpp N: one of the colour depths the command accepts.
inline CLI::Option* add_depth(CLI::App& app, unsigned& bpp, const std::vector<unsigned>& depths) {
    return app.add_option("--bpp", bpp, "colour depth in bits a pixel")->check(CLI::IsMember(depths));
}

// --out FILE (or another name): a file the command writes.
inline CLI::Option* add_output(CLI::App& app, std::string& path, const std::string& what,
                               const std::string& name = "--out") {
    return app.add_option(name, path, what)->type_name("FILE");
}

// An existing file the command reads, as its first argument.
inline CLI::Option* add_input(CLI::App& app, std::string& path, const std::string& name, const std::string& what) {
    return app.add_option(name, path, what)->check(CLI::ExistingFile);
}

} // namespace cardsim
