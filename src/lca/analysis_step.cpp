#include "lca/analysis_step.h"

namespace korvane::lca {

Status run_latent_class_analysis(const config::PipelineConfig&, const std::string&, const std::string&) {
  return fail("the latent class analysis is not available yet in this build");
}

}  // namespace korvane::lca
