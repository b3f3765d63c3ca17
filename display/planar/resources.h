#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace planar {

// The driver's resources of type "OEMBIN" that USER and GDI read: 1 the display configuration record (metrics
// and the 19 default system colours), 2 the 48 colours offered for custom colours, 3 ("FONTS") the stock
// fonts as three LOGFONT records.
constexpr uint16_t OEMBIN_TYPE = 0x7006;
std::optional<std::vector<uint8_t>> oembin_resource(unsigned number);
// The name the resource name table gives resource `number`, if any.
std::optional<std::string> oembin_name(unsigned number);

} // namespace planar
