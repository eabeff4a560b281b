#include "lca/method/precheck.h"

#include <cmath>

namespace korvane::lca::precheck {

LcaPrecheckReport precheck_indicators(const LcaPrecheckThresholds& thresholds, const LcaData& data) {
  LcaPrecheckReport report;
  const std::size_t n = data.n_individuals, p = data.n_items;
  for (std::size_t j = 0; j < p; ++j) {
    std::uint64_t missing = 0;
    for (std::size_t i = 0; i < n; ++i) missing += data.is_missing(i, j);
    const double share = static_cast<double>(missing) / static_cast<double>(n);
    if (share > thresholds.missingness) report.high_missingness.push_back({data.item_names[j], share});
  }
  const std::vector<double> prevalences = data.prevalences();
  for (std::size_t j = 0; j < p; ++j) {
    if (prevalences[j] < thresholds.prevalence) report.low_prevalence.push_back({data.item_names[j], prevalences[j]});
  }
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = a + 1; b < p; ++b) {
      std::uint64_t m = 0;
      double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (data.is_missing(i, a) || data.is_missing(i, b)) continue;
        const double xa = data.value(i, a), xb = data.value(i, b);
        ++m;
        sa += xa;
        sb += xb;
        saa += xa * xa;
        sbb += xb * xb;
        sab += xa * xb;
      }
      if (m <= 1) continue;
      const double md = static_cast<double>(m);
      const double d = std::fma(-sb, sb, md * sbb) * std::fma(-sa, sa, md * saa);
      if (d == 0.0) continue;
      const double r = (md * sab - sb * sa) / std::sqrt(d);
      if (std::fabs(r) > thresholds.correlation) {
        report.high_correlation.push_back({data.item_names[a], data.item_names[b], r});
      }
    }
  }
  if (n < 300) report.small_sample_warning = kSmallSampleWarning;
  report.n = n;
  return report;
}

}  // namespace korvane::lca::precheck
