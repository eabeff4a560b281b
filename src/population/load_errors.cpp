/*
 * Builds a load failure as two nested boundary errors of one kind, the inner naming the stage and
 * the outer wrapping its text.
 */
#include "population/load_errors.h"

namespace korvane::population {

CohortBuilderError population_load_error(std::string_view stage, const RegisterFieldError& file_error) {
  DecodeContext inner;
  inner.kind = std::string(stage);
  inner.source = file_error.to_string();
  const CohortBuilderError table_error = CohortBuilderError::boundary(CohortBuilderErrorKind::PopulationFiles, inner);
  DecodeContext outer;
  outer.kind = "population_read";
  // The inner error is flattened to a string here.
  outer.source = table_error.to_string();
  return CohortBuilderError::boundary(CohortBuilderErrorKind::PopulationFiles, outer);
}

}  // namespace korvane::population
