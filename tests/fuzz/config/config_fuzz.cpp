// Feeds arbitrary bytes to the configuration reader: parsing, record
// reading and, for documents that load, writing back and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/pipeline_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvane::config::is_valid_utf8(text)) return 0;
  auto config = korvane::config::PipelineConfig::from_toml_str(text);
  if (!config) return 0;
  auto toml = config->serialize_toml();
  if (!toml) std::abort();
  auto again = korvane::config::PipelineConfig::from_toml_str(*toml);
  if (!again) std::abort();  // what we write must read back
  (void)config->serialize_json();
  return 0;
}
