#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace win16 {

// Profile files (SYSTEM.INI and the like) as Windows reads them: "[section]" headers, "key=value" lines,
// comments after ';', section and key names compared without regard to case, value trimmed of blanks.
class ProfileFile {
public:
    static ProfileFile parse(const std::string& text);
    static ProfileFile load(const std::filesystem::path& path);  // a missing file reads as empty

    std::optional<std::string> value(const std::string& section, const std::string& key) const;

private:
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> entries_;
};

// GetPrivateProfileInt's rule: the decimal digits at the start of the value (so "220h" reads 220, "x" 0);
// the default when the key is absent.
unsigned profile_int(const std::optional<std::string>& value, unsigned fallback);

} // namespace win16
