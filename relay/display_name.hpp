#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The longest device name kept, in code points.
inline constexpr std::size_t maxDisplayNameLength = 64;

// A device's name for itself, made safe to show: the name comes from the network, and is later
// printed in a terminal, a notice and the device list. Control characters, bidirectional
// overrides and isolates, line separators and default-ignorable code points (which show as
// nothing) are removed; invalid UTF-8 becomes U+FFFD; the result is trimmed and cut to
// maxDisplayNameLength code points (never inside a character). An empty result becomes
// "Unnamed device".
std::string cleanDisplayName(std::string_view name);

// The name to show for a device whose own name is `name` (already cleaned) among names already
// shown: the name itself when none of them looks like it, else the name with the first free
// suffix " (2)", " (3)"…, cut so that the whole stays within maxDisplayNameLength. Names look
// alike when they are equal once their case is folded ("laptop" and "Laptop").
std::string uniqueDisplayName(std::string_view name, const std::vector<std::string>& taken);

// Text from elsewhere (a user name or key comment in a sign request, which the device chose)
// made safe to show without hiding that something was odd: each character cleanDisplayName
// would remove, and each invalid UTF-8 sequence, becomes U+FFFD; text longer than maxLength
// code points is cut there and ends with "…".
std::string visibleText(std::string_view text, std::size_t maxLength);

// A count as people read it: 1234567 -> "1,234,567".
std::string groupedNumber(std::uint64_t number);

}  // namespace kestrel
