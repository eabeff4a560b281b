// "lpr_cost_placeholder.parquet": one row per dated care episode with its
// keys, year, patient type and contact count, and three cost columns left
// empty. The writer is write_cost_placeholder (lpr_step.h).
#pragma once

#include "columnar/schema.h"

namespace korvane::lpr {

columnar::SchemaPtr cost_placeholder_schema();

}  // namespace korvane::lpr
