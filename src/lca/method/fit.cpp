#include "lca/method/fit.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "lca/method/init.h"
#include "lca/method/random.h"
#include "runtime/error.h"

namespace korvane::lca::fit {
namespace {

std::uint64_t fresh_seed_base() {
  thread_local ChaCha12Rng rng = ChaCha12Rng::from_entropy();
  return rng.next_u64();
}

}  // namespace

void canonical_order(std::vector<double>& pi, Matrix& rho) {
  const std::size_t k = pi.size();
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool has_first = rho.cols() > 0;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (pi[a] != pi[b]) return pi[a] > pi[b];
    return has_first && rho(a, 0) > rho(b, 0);
  });
  std::vector<double> new_pi(k);
  Matrix new_rho(k, rho.cols());
  for (std::size_t c = 0; c < k; ++c) {
    new_pi[c] = pi[order[c]];
    for (std::size_t j = 0; j < rho.cols(); ++j) new_rho(c, j) = rho(order[c], j);
  }
  pi = std::move(new_pi);
  rho = std::move(new_rho);
}

LcaResult<BestRestart> choose_best(std::vector<LcaResult<LcaRestartResult>> results, double tol) {
  std::optional<BestRestart> best;
  for (auto& slot : results) {
    if (!slot) {
      if (slot.error().kind == LcaErrorKind::NumericalInstability) continue;
      return std::unexpected(std::move(slot.error()));
    }
    LcaRestartResult& candidate = *slot;
    canonical_order(candidate.pi, candidate.rho);
    if (!best) {
      best = BestRestart{std::move(candidate), 1};
    } else if (candidate.log_likelihood > best->result.log_likelihood + tol) {
      best = BestRestart{std::move(candidate), 1};
    } else if (std::fabs(candidate.log_likelihood - best->result.log_likelihood) < tol) {
      ++best->replications;
    }
  }
  if (!best) return std::unexpected(LcaError::numerical_instability("All restarts produced degenerate results"));
  return std::move(*best);
}

Matrix posterior_probabilities(const LcaModelFit& model, const LcaData& data) {
  return em::posterior(data, model.pi, model.rho);
}

LcaFitStatistics fit_statistics(const LcaModelFit& model, const LcaData& data) {
  LcaFitStatistics st;
  const std::uint64_t k = model.pi.size();
  const std::uint64_t n = data.n_individuals;
  st.k = static_cast<std::uint32_t>(k);
  st.n_params = k + k * data.n_items - 1;
  st.n = n;
  const double p = static_cast<double>(st.n_params);
  const double ll = model.log_likelihood;
  const double nd = static_cast<double>(n);
  st.log_likelihood = ll;
  st.aic = 2.0 * p - 2.0 * ll;
  st.bic = p * std::log(nd) - 2.0 * ll;
  st.sabic = p * std::log((nd + 2.0) / 24.0) - 2.0 * ll;

  const Matrix post = posterior_probabilities(model, data);
  double entropy = 0.0;
  std::uint64_t pure = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = post.row(i);
    double e = 0.0;
    double largest = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double q = row[c];
      if (q > 1e-10) e += -q * std::log(q);
      if (q > largest) largest = q;
    }
    entropy += e;
    if (largest > 0.7) ++pure;
  }
  st.entropy = entropy / nd;
  st.purity = static_cast<double>(pure) / nd;
  st.replications = model.replications;
  st.converged = model.converged;
  return st;
}

namespace {

// Memory the machine has, or a generous guess when the system does not say.
std::uint64_t machine_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t(64) << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// The restarts of one class count keep their results until the best is
// chosen, and the running restarts each hold an N x K posterior. A setting
// whose need passes half the machine's memory is refused before anything is
// allocated, naming the setting, instead of ending in an allocation failure.
LcaStatus check_memory(const LcaData& data, std::uint32_t k, const LcaFitOptions& options) {
  const long double budget = static_cast<long double>(machine_memory()) / 2;
  const long double gib = static_cast<long double>(std::uint64_t(1) << 30);
  const long double kk = k, p = static_cast<long double>(data.n_items), n = static_cast<long double>(data.n_individuals);
  const long double workers = std::max(1, tbb::this_task_arena::max_concurrency()) + 1;
  const long double posteriors = 8.0L * n * kk * workers;
  if (posteriors > budget) {
    return std::unexpected(LcaError::invalid_data(fmt::format(
        "n_classes {} needs about {:.1f} GiB for the posteriors of {} individuals, more than half this machine's "
        "memory ({:.1f} GiB)",
        k, static_cast<double>(posteriors / gib), data.n_individuals, static_cast<double>(2 * budget / gib))));
  }
  const long double per_result = sizeof(LcaResult<LcaRestartResult>) + 8.0L * kk * (p + 1) + 64;
  const long double results = per_result * options.n_restarts;
  if (results > budget) {
    return std::unexpected(LcaError::invalid_data(fmt::format(
        "n_restarts {} needs about {:.1f} GiB for the restart results of {} classes, more than half this machine's "
        "memory ({:.1f} GiB)",
        options.n_restarts, static_cast<double>(results / gib), k, static_cast<double>(2 * budget / gib))));
  }
  return {};
}

}  // namespace

LcaResult<std::vector<LcaModelFit>> fit_class_range(const LcaData& data, std::uint32_t k_lo, std::uint32_t k_hi,
                                                    const LcaFitOptions& options) {
  std::vector<LcaModelFit> models;
  if (!std::isfinite(options.tol) || options.tol < 0) {
    return std::unexpected(
        LcaError::invalid_data(fmt::format("tol must be a finite number >= 0, got {}", options.tol)));
  }
  if (k_lo > k_hi) return models;
  if (k_lo == 0) return std::unexpected(LcaError::invalid_class_count(0));
  if (k_hi > data.n_individuals) return std::unexpected(LcaError::too_many_classes(k_hi, data.n_individuals));
  KORVANE_RETURN_IF_ERROR(check_memory(data, k_hi, options));
  const ObservedCells cells = ObservedCells::from(data);
  for (std::uint64_t k64 = k_lo; k64 <= k_hi; ++k64) {
    const auto k = static_cast<std::uint32_t>(k64);
    const std::uint64_t base = options.seed ? *options.seed : fresh_seed_base();
    std::vector<LcaResult<LcaRestartResult>> slots(options.n_restarts);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, options.n_restarts, 1),
                      [&](const tbb::blocked_range<std::uint32_t>& range) {
                        for (std::uint32_t r = range.begin(); r != range.end(); ++r) {
                          slots[r] = init::run_restart(base, data, cells, options, k, r);
                        }
                      });
    KORVANE_ASSIGN_OR_RETURN(auto best, fit::choose_best(std::move(slots), options.tol));
    LcaModelFit model;
    model.n_classes = k;
    model.pi = std::move(best.result.pi);
    model.rho = std::move(best.result.rho);
    model.item_names = data.item_names;
    model.ids = data.ids;
    model.log_likelihood = best.result.log_likelihood;
    model.iterations = best.result.iterations;
    model.replications = best.replications;
    model.converged = best.result.converged;
    model.statistics = fit_statistics(model, data);
    models.push_back(std::move(model));
  }
  return models;
}

}  // namespace korvane::lca::fit
