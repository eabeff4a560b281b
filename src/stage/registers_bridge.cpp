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
    auto listed = KORVANE_TRY(registers::report_output_inventory(dir));
    std::vector<OutputFileRecord> out;
    out.reserve(listed.size());
    for (auto& f : listed) {
      out.push_back(OutputFileRecord{std::move(f.path), f.size_bytes, f.modified_unix_seconds,
                                     std::move(f.producer_step), f.schema_version, std::move(f.artifact_role),
                                     std::move(f.downstream_consumers)});
    }
    return out;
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
