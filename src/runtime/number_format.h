// Number layouts shared by every writer (TOML, JSON, CSV tables, dumps).
//
// All forms are the shortest digit string that reads back to the same value
// (std::to_chars), laid out in the way each writer asks for.
#pragma once

#include <string>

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

}  // namespace korvane
