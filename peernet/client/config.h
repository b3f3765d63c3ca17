#pragma once
#include "peernet/config_file.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace peernet::client {

// The settings that NET.CFG or SHELL.CFG can change, with their defaults.
struct Config {
    struct Route {
        std::array<uint8_t, 4> network;
        std::array<uint8_t, 6> node;
    };
    static constexpr unsigned MAX_ROUTES = 5;

    uint8_t domain = 0;
    std::vector<Route> routes;
    uint8_t broadcast_timeout = 2;
    uint8_t broadcast_retries = 3;
};

// Reads one configuration file the way the client's tokenizer does. `read_block` fills up to 256 bytes and
// returns how many it gave (fewer than 256 marks the end after them); `print` shows a text on the console
// (echo lines and Status Reports 47 and 48). Returns whether any known keyword was seen.
using peernet::BlockReader;
using Printer = std::function<void(const std::string& text)>;
bool read_config(Config& config, const BlockReader& read_block, const Printer& print);

extern const char* const STATUS_REPORT_47;
extern const char* const STATUS_REPORT_48;

} // namespace peernet::client
