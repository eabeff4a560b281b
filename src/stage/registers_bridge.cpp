// The output inventory and README writer of the run manifest, from the
// register outputs library (artifact catalogue and README files) when the
// build has it.
#include "stage/stage_environment.h"

#if defined(KORVANE_STAGE_REGISTERS)
#include "registers/artifact_catalog.h"
#include "registers/parquet_summary.h"
#endif

namespace korvane {

RunManifestHooks program_run_manifest_hooks() {
#if defined(KORVANE_STAGE_REGISTERS)
  RunManifestHooks hooks;
  hooks.inventory = [](const std::filesystem::path& dir) -> Result<std::vector<OutputFileRecord>> {
    return registers::report_output_inventory(dir);
  };
  hooks.write_readmes = [](const std::filesystem::path& dir, const std::vector<std::string>& paths) -> Status {
    return registers::write_output_readmes(dir, paths);
  };
  return hooks;
#else
  return {};
#endif
}

}  // namespace korvane
