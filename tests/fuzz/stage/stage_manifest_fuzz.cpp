// Feeds arbitrary bytes to the JSON reader and the stage manifest readers:
// a document that reads must write back to text that reads again to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stage/json_text.h"
#include "stage/stage_manifest.h"

namespace {

template <class Manifest>
void round_trip(std::string_view text) {
  auto manifest = Manifest::from_json(text);
  if (!manifest) return;
  auto written = manifest->to_json();
  auto again = Manifest::from_json(written);
  if (!again || again->to_json() != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = korvane::json::parse(text)) {
    auto pretty = korvane::json::write_pretty(*value, true);
    auto reread = korvane::json::parse(pretty);
    if (!reread || !korvane::json::equal(*value, *reread)) std::abort();
  }
  round_trip<korvane::PrepareStageManifest>(text);
  round_trip<korvane::AnalysisStageManifest>(text);
  return 0;
}
