// Errors of the column maps, resolved before any row is read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "registers/register_error.h"

namespace korvane::registers {

using korvane::FieldErrorKind;
using korvane::RegisterFieldError;

// A required column that no alias matches: "missing column in register
// '{register}', field '{field}'".
inline std::unexpected<RegisterFieldError> missing_column(std::string_view register_name, std::string field) {
  return std::unexpected(RegisterFieldError::with_kind(FieldErrorKind::MissingColumn, register_name, std::move(field)));
}

}  // namespace korvane::registers
