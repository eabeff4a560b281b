// Propagation of a row-read failure inside the row decoders.
#pragma once

#define KORVANE_ROW_TRY(var, expr)                       \
  auto var##_result = (expr);                            \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
