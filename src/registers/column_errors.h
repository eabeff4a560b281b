// Errors of the column maps, resolved before any row is read.
#pragma once

#include <string>
#include <string_view>

namespace korvane::registers {

// A required column that no alias matches; its display is the register
// error "missing column in register '{register}', field '{field}'".
struct MissingColumn {
  std::string_view register_name;
  std::string field;
  std::string display() const {
    return "missing column in register '" + std::string(register_name) + "', field '" + field + "'";
  }
};

}  // namespace korvane::registers
