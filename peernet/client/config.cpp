/*
 * Turns the text of a configuration file into settings in the caller's Config. The tokenizer pulls
 * blocks through the callback, and a known keyword that ended at '=' takes the next token as its
 * value. Accepted values are stored at once and echoed through the print callback. Routes are
 * appended while numbers overwrite, so whatever Config held before the call counts too.
 */
#include "peernet/client/config.h"

#include <cctype>
#include <cstdio>

namespace peernet::client {

const char* const STATUS_REPORT_47 =
    "\r\nStatus Report 47:    Byte value greater than 255 in NET.CFG configuration\r\n"
    "                     file was truncated.";
const char* const STATUS_REPORT_48 =
    "\r\nStatus Report 48:    Bad Route address syntax in NET.CFG configuration\r\n"
    "                     file.";

namespace {

// The values index KEYWORDS, both for matching and for the echo, so the two lists must keep the
// same order.
enum Keyword { DOMAIN, ROUTE, BROADCAST_TIMEOUT, BROADCAST_RETRIES, NONE = -1 };
constexpr const char* KEYWORDS[] = {"DOMAIN", "ROUTE", "BROADCAST TIMEOUT", "BROADCAST RETRIES"};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_route(const std::string& v, Config::Route& route) {
    // 21 characters are 8 network digits, one separator and 12 node digits, hence the offsets 0
    // and 9. Lowercase hex digits fail.
    if (v.size() != 21) return false;
    auto bytes = [&](size_t from, uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            int hi = hex(v[from + 2 * i]), lo = hex(v[from + 2 * i + 1]);
            if (hi < 0 || lo < 0) return false;
            out[i] = uint8_t(hi << 4 | lo);
        }
        return true;
    };
    return bytes(0, route.network.data(), 4) && bytes(9, route.node.data(), 6);
}

} // namespace

bool read_config(Config& config, const BlockReader& read_block, const Printer& print) {
    ConfigTokenizer tokens(read_block);
    std::string token, value;
    char ended = 0, value_end = 0;
    bool known = false;
    while (tokens.next(token, ended)) {
        if (ended != '=') continue;
        Keyword k = Keyword(match_keyword(token, KEYWORDS));
        if (k == NONE) continue;
        known = true;
        if (!tokens.next(value, value_end)) break;
        if (k == ROUTE) {
            Config::Route route{};
            // A sixth route is dropped with the same report as a malformed one.
            if (config.routes.size() >= Config::MAX_ROUTES || !parse_route(value, route)) {
                print(STATUS_REPORT_48);
                continue;
            }
            config.routes.push_back(route);
            char echo[64];
            std::snprintf(echo, sizeof echo, "ROUTE %02X%02X%02X%02X:%02X%02X%02X%02X%02X%02X\n\r", route.network[0],
                          route.network[1], route.network[2], route.network[3], route.node[0], route.node[1],
                          route.node[2], route.node[3], route.node[4], route.node[5]);
            print(echo);
            continue;
        }
        std::optional<uint16_t> number = decimal_value(value);
        // A value that yields no number leaves the earlier setting in place, without a report.
        if (!number) continue;
        uint16_t n = *number;
        if (n > 255) {
            print(STATUS_REPORT_47);
            // 300 is stored and echoed as 255.
            n = 255;
        }
        uint8_t& target = k == DOMAIN ? config.domain : k == BROADCAST_TIMEOUT ? config.broadcast_timeout
                                                                                : config.broadcast_retries;
        target = uint8_t(n);
        print(std::string(KEYWORDS[k]) + " " + std::to_string(n) + "\n\r");
    }
    return known;
}

} // namespace peernet::client
