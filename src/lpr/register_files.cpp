/*
 * Tells Parquet paths from SAS ones by name alone, opens SAS files, and wraps failures in two
 * layers: a register error when opening fails, and an LPR read error that carries a register
 * error's text as its source.
 */
#include "lpr/register_files.h"

#include <string>

namespace korvane::lpr {

// Trailing slashes are dropped first, so "a/b.parquet/" still counts as Parquet. Only the last dot
// matters: "x.parquet.gz" has the extension "gz", and ".parquet" has none.
bool is_parquet_path(const std::filesystem::path& path) {
  std::string text = path.generic_string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  const auto slash = text.find_last_of('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == "..") return false;
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  constexpr std::string_view kParquet = "parquet";
  if (ext.size() != kParquet.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Folds ASCII capitals by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kParquet[i]) return false;
  }
  return true;
}

std::expected<std::unique_ptr<registers::SasSource>, RegisterFieldError> open_register_sas(
    std::string_view register_name, const std::filesystem::path& path) {
  auto source = registers::open_sas_source(path);
  if (source) return std::move(*source);
  DecodeContext ctx;
  ctx.kind = "sas_open";
  ctx.path = path.string();
  ctx.register_name = std::string(register_name);
  ctx.source = source.error().text;
  return std::unexpected(RegisterFieldError::io(register_name, "sas_open", std::nullopt, ctx.to_string()));
}

CohortBuilderError lpr_read_error(std::string_view scan_label, std::string_view path_text,
                                  const RegisterFieldError& error) {
  DecodeContext ctx;
  ctx.kind = std::string(scan_label);
  ctx.path = std::string(path_text);
  ctx.source = error.to_string();
  return CohortBuilderError::boundary(CohortBuilderErrorKind::LprRead, std::move(ctx));
}

}  // namespace korvane::lpr
