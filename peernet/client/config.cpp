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

constexpr unsigned BLOCK = 256, TOKEN_MAX = 31;

enum Keyword { DOMAIN, ROUTE, BROADCAST_TIMEOUT, BROADCAST_RETRIES, NONE };
constexpr const char* KEYWORDS[] = {"DOMAIN", "ROUTE", "BROADCAST TIMEOUT", "BROADCAST RETRIES"};

class Tokenizer {
public:
    explicit Tokenizer(const BlockReader& read) : read_(read) {}

    // The next token, or false at the end of the file. `ended_by` is the character that ended it.
    bool next(std::string& token, char& ended_by) {
        token.clear();
        char c = get();
        while (c && !starts_token(c)) c = get();
        if (!c) return false;
        for (;;) {
            if (c == 0 || c == '=' || c == '\r' || c == ',') break;
            if (std::isalnum(uint8_t(c)) || c == '_' || c == '#') {
                store(char(std::toupper(uint8_t(c))), token);
                c = get();
            } else {
                store(' ', token);
                do c = get();
                while (c == ' ' || c == '\t');
            }
        }
        if (!token.empty() && token.back() == ' ') token.pop_back();
        ended_by = c;
        return true;
    }

private:
    static bool starts_token(char c) { return c == '#' || c == '_' || std::isalnum(uint8_t(c)); }
    static void store(char c, std::string& token) {
        if (token.size() < TOKEN_MAX) token.push_back(c);
    }
    // The next character; NUL at the end of the file.
    char get() {
        if (at_ == filled_) {
            if (ended_) return 0;
            filled_ = read_(buffer_, BLOCK);
            at_ = 0;
            if (filled_ < BLOCK) ended_ = true;
            if (filled_ == 0) return 0;
        }
        return char(buffer_[at_++]);
    }

    const BlockReader& read_;
    uint8_t buffer_[BLOCK] = {};
    unsigned at_ = 0, filled_ = 0;
    bool ended_ = false;
};

Keyword match(const std::string& token) {
    if (token.empty() || token[0] == '#') return NONE;
    for (int k = 0; k < NONE; ++k) {
        std::string kw = KEYWORDS[k];
        if (token.size() <= kw.size() && kw.compare(0, token.size(), token) == 0) return Keyword(k);
    }
    return NONE;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_route(const std::string& v, Config::Route& route) {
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
    Tokenizer tokens(read_block);
    std::string token, value;
    char ended = 0, value_end = 0;
    bool known = false;
    while (tokens.next(token, ended)) {
        if (ended != '=') continue;
        Keyword k = match(token);
        if (k == NONE) continue;
        known = true;
        if (!tokens.next(value, value_end)) break;
        if (k == ROUTE) {
            Config::Route route{};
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
        bool digits = !value.empty();
        uint16_t n = 0;  // accumulated in 16 bits: larger values wrap round
        for (char c : value) {
            if (!std::isdigit(uint8_t(c))) digits = false;
            n = uint16_t(n * 10 + (c - '0'));
        }
        if (!digits) continue;
        if (n > 255) {
            print(STATUS_REPORT_47);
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
