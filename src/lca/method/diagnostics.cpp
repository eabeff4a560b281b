/*
 * Measures how well separated, stable and internally independent the classes of a fitted model
 * are. Posterior probabilities are recomputed from the model and the data, then serve as weights
 * for correlations within each class; the other measures need only the model's own parameters and
 * counts. The thresholds are copied into the result, so it can be read without its inputs.
 */
#include "lca/method/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "runtime/number_format.h"

namespace korvane::lca::diagnostics {

bool salsa_effect(const Matrix& rho, double salsa_w) {
  const std::size_t k = rho.rows(), p = rho.cols();
  if (k == 1 || p == 0) return false;
  std::vector<double> rank_sum(k, 0.0);
  std::vector<std::size_t> order(k);
  for (std::size_t j = 0; j < p; ++j) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Rank 1 goes to the class with the highest probability. The stable sort keeps equal values in
    // class order, so ties get distinct ranks rather than averaged ones.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rho(a, j) > rho(b, j); });
    for (std::size_t q = 0; q < k; ++q) rank_sum[order[q]] += static_cast<double>(q + 1);
  }
  const double kd = static_cast<double>(k), pd = static_cast<double>(p);
  double total = 0.0;
  for (std::size_t c = 0; c < k; ++c) total += rank_sum[c];
  const double mean = total / kd;
  double s = 0.0;
  for (std::size_t c = 0; c < k; ++c) s += (rank_sum[c] - mean) * (rank_sum[c] - mean);
  // W is 12 * s / (p^2 * (k^3 - k)). With three classes ranked alike on four indicators the rank
  // sums are 4, 8 and 12, s is 32 and e is 384, so W is 1, full agreement.
  const double e = ((kd * kd) * kd - kd) * (pd * pd);
  return e != 0.0 && (s * 12.0) / e > salsa_w;
}

LcaDiagnostics run_diagnostics(const LcaModelFit& model, const LcaData& data,
                               const LcaDiagnosticThresholds& thresholds) {
  LcaDiagnostics out;
  const Matrix post = fit::posterior_probabilities(model, data);
  const std::size_t k = model.pi.size(), n = data.n_individuals, p = data.n_items;

  // Two classes have their own limit: with the defaults a share of 0.12 is small among two classes
  // but not among three.
  const double threshold = k == 2 ? thresholds.small_class_k2 : thresholds.small_class;
  for (std::size_t c = 0; c < k; ++c) {
    if (model.pi[c] < threshold) {
      out.small_classes.push_back({fmt::format("Class {} has prevalence {} < threshold {}", c,
                                               format_fixed(model.pi[c], 3), format_fixed(threshold, 3)),
                                   static_cast<std::uint32_t>(c), model.pi[c], threshold});
    }
  }

  out.salsa_effect = k != 1 && salsa_effect(model.rho, thresholds.salsa_w);
  out.replications = model.replications;
  out.replication_target = thresholds.ll_replication_target;
  out.ll_not_replicated = out.replications < out.replication_target;

  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = a + 1; b < p; ++b) {
        double sw = 0.0, swa = 0.0, swb = 0.0, swaa = 0.0, swbb = 0.0, swab = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          // Pairwise deletion: a row counts only if both indicators are observed, so the weight
          // total differs from pair to pair.
          if (data.is_missing(i, a) || data.is_missing(i, b)) continue;
          const double w = post(i, c);
          const double xa = data.value(i, a), xb = data.value(i, b);
          sw += w;
          swa += w * xa;
          swb += w * xb;
          swaa += w * xa * xa;
          swbb += w * xb * xb;
          swab += w * xa * xb;
        }
        // Written as a negation so that a NaN weight is skipped too, along with pairs backed by
        // less than ten individuals' worth of posterior weight.
        if (!(sw >= 10.0)) continue;
        const double ma = swa / sw, mb = swb / sw;
        const double va = std::fma(-ma, ma, swaa / sw);
        const double vb = std::fma(-mb, mb, swbb / sw);
        // An indicator that is constant within the class has no variance, and rounding can even
        // push it below zero; either would break the division or the square root.
        if (va <= 0.0 || vb <= 0.0) continue;
        // With sw 20, swa and swb 10 and swab 8, the covariance is 0.4 - 0.25 = 0.15 and both
        // variances are 0.25, so r is 0.6 and passes the default limit of 0.5. Strong negative
        // values are reported too, with their sign.
        const double r = (swab / sw - ma * mb) / (std::sqrt(va) * std::sqrt(vb));
        if (std::fabs(r) > thresholds.dependence_r) {
          out.dependence_pairs.push_back({model.item_names[a], model.item_names[b], static_cast<std::uint32_t>(c), r});
        }
      }
    }
  }
  out.thresholds = thresholds;
  return out;
}

}  // namespace korvane::lca::diagnostics
