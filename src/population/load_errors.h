// The error of a failed population or relation table load.
#pragma once

#include <string_view>

#include "registers/register_error.h"

namespace korvane::population {

// "failed to read population files: io boundary error: kind=population_read
// source=failed to read population files: io boundary error: kind={stage}
// source={file error}".
CohortBuilderError population_load_error(std::string_view stage, const RegisterFieldError& file_error);

}  // namespace korvane::population
