// Number layouts shared by every writer (TOML, JSON, CSV tables, dumps).
//
// All forms are the shortest digit string that reads back to the same value
// (std::to_chars), laid out in the way each writer asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Shortest round-trip digits, positional, no exponent, no forced fraction:
// 123.0 -> "123", 0.1 -> "0.1", 1e-7 -> "0.0000001". NaN -> "NaN", +-inf -> "inf"/"-inf".
std::string format_shortest_positional(double value);
std::string format_shortest_positional(float value);

// As above, but a whole number keeps one fraction digit: 3.0 -> "3.0", 0 -> "0.0".
std::string format_shortest_with_fraction(double value);
std::string format_shortest_with_fraction(float value);

// Positional with a fraction digit on whole numbers while 1e-5 <= |v| < 1e16 (and
// for 0); outside that range the exponent form "1e-7", "2.5e16", "-1.5e-10"
// (no "+", no leading zeros in the exponent).
std::string format_shortest_json(double value);
std::string format_shortest_json(float value);

// Exactly `decimals` fraction digits, correctly rounded from the binary value
// (a tie, which only an exactly representable value can be, goes to even).
std::string format_fixed(double value, int decimals);

// Unsigned 128-bit counts (elapsed milliseconds and the like).
using u128 = unsigned __int128;

// Plain decimal digits of a 128-bit count.
std::string format_u128(u128 value);
// Reads an unsigned decimal: an optional leading "+", then one or more ASCII
// digits only; nothing when the text is empty, holds anything else, or the
// value passes 128 bits.
std::optional<u128> parse_u128_decimal(std::string_view text);
// As above for 64 bits.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// Decimal with "," between groups of three digits: 1234567 -> "1,234,567".
std::string format_grouped(u128 value);

// Humanised milliseconds: "999ms", "1s 500ms", "1m 0s", "1h 2m 3s 4ms";
// hours are not folded into days (90000000 -> "25h 0m 0s").
std::string format_duration_ms(u128 ms);

// Byte counts in 1024 steps: "512 B", "1.5 KB", "2.0 MB", ... up to "TB"
// (one decimal, ties to even on the binary value).
std::string format_bytes_human(std::uint64_t bytes);

}  // namespace korvane
