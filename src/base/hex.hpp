#pragma once
// Lower-case hexadecimal text of byte strings, and its parsing (either case accepted).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::base {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Parses exactly out.size() bytes from 2 * out.size() digits; false when the text is anything else.
bool parse_hex_into(std::string_view text, std::span<std::uint8_t> out);

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace tovana::base
