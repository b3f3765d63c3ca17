/*
 * Parses INI text into a flat list of section, key and value, and answers lookups by scanning it.
 * load hands a whole file to parse; profile_int turns the optional text that value returns into a
 * number. Entries keep their file order, so the first of several duplicate keys wins.
 */
#include "platform/win16/profile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace win16 {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 7Fh can be,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

ProfileFile ProfileFile::parse(const std::string& text) {
    ProfileFile f;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // The length leaves out both brackets: in "[boot]" close is 5, so 4 characters are
            // taken. Without a closing bracket the rest of the line is the name.
            section = trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // The first '=' splits the line, so "a=b=c" gives key a and value b=c.
        f.entries_.push_back({section, trim(t.substr(0, eq)), trim(t.substr(eq + 1))});
    }
    return f;
}

ProfileFile ProfileFile::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

std::optional<std::string> ProfileFile::value(const std::string& section, const std::string& key) const {
    for (const Entry& e : entries_)
        if (same_name(e.section, section) && same_name(e.key, key)) return e.value;
    return std::nullopt;
}

unsigned profile_int(const std::optional<std::string>& value, unsigned fallback) {
    if (!value) return fallback;
    unsigned n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + unsigned(c - '0');
    }
    return n;
}

} // namespace win16
