#pragma once
// The options several subcommands share, declared the same way everywhere.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cardsim {

// --port N: the IPX hub's UDP port on loopback.
inline CLI::Option* add_hub_port(CLI::App& app, int& port) {
    return app.add_option("--port", port, "the IPX hub's UDP port on 127.0.0.1")->check(CLI::Range(1, 65535));
}

// One of `values`, compared as the text given, so that a word is refused as not among them.
inline CLI::Validator one_of(const std::vector<unsigned>& values) {
    std::vector<std::string> texts;
    for (unsigned v : values) texts.push_back(std::to_string(v));
    return CLI::IsMember(texts);
}

// --bpp N: one of the colour depths the command accepts.
inline CLI::Option* add_depth(CLI::App& app, unsigned& bpp, const std::vector<unsigned>& depths) {
    return app.add_option("--bpp", bpp, "colour depth in bits a pixel")->check(one_of(depths));
}

// --out FILE (or another name): a file the command writes.
inline CLI::Option* add_output(CLI::App& app, std::string& path, const std::string& what,
                               const std::string& name = "--out") {
    return app.add_option(name, path, what)->type_name("FILE");
}

// A file the command reads, as its first argument: a directory is refused here, and the command itself says
// when it cannot read the file.
inline CLI::Option* add_input(CLI::App& app, std::string& path, const std::string& name, const std::string& what) {
    return app.add_option(name, path, what)
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](const std::string& p) { return std::filesystem::is_directory(p) ? p + " is a directory" : ""; },
            ""));
}

} // namespace cardsim
