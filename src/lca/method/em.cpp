#include "lca/method/em.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvane::lca {

ObservedCells ObservedCells::from(const LcaData& data) {
  ObservedCells cells;
  cells.n_rows = data.n_individuals;
  cells.n_items = data.n_items;
  cells.offsets.resize(data.n_individuals + 1);
  cells.codes.reserve(data.n_individuals * data.n_items);
  for (std::size_t i = 0; i < data.n_individuals; ++i) {
    cells.offsets[i] = cells.codes.size();
    for (std::size_t j = 0; j < data.n_items; ++j) {
      if (data.is_missing(i, j)) continue;
      cells.codes.push_back(static_cast<std::uint32_t>(2 * j + data.value(i, j)));
    }
  }
  cells.offsets[data.n_individuals] = cells.codes.size();
  return cells;
}

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Logarithms of one parameter set: ln pi_k, and per cell code (2j + x) the K
// values ln rho_kj (x = 1) or ln(1 - rho_kj) (x = 0), class-contiguous.
struct LogTables {
  std::vector<double> ln_pi;
  std::vector<double> cell;  // (2P) x K

  void resize(std::size_t k, std::size_t p) {
    ln_pi.resize(k);
    cell.resize(2 * p * k);
  }
  void fill(const std::vector<double>& pi, const Matrix& rho) {
    const std::size_t k = pi.size(), p = rho.cols();
    for (std::size_t c = 0; c < k; ++c) ln_pi[c] = std::log(pi[c]);
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t j = 0; j < p; ++j) {
        const double r = rho(c, j);
        cell[(2 * j + 1) * k + c] = std::log(r);
        cell[(2 * j) * k + c] = std::log(1.0 - r);
      }
    }
  }
};

// The M-step sums of one pass, in row order: per class the posterior total, and
// per (indicator, class) the posterior over observed cells (s) and over cells
// equal to 1 (s1).
struct MSums {
  std::vector<double> pi_sum;
  std::vector<double> s;
  std::vector<double> s1;
  void resize(std::size_t k, std::size_t p) {
    pi_sum.resize(k);
    s.resize(p * k);
    s1.resize(p * k);
  }
  void clear() {
    std::fill(pi_sum.begin(), pi_sum.end(), 0.0);
    std::fill(s.begin(), s.end(), 0.0);
    std::fill(s1.begin(), s1.end(), 0.0);
  }
};

enum class PassMode { Accumulate, StorePosterior };

// Element-wise updates over a compile-time number of classes, two lanes at a
// time. Each lane performs exactly the scalar addition (or multiplication) it
// replaces, so the results are the same bit for bit.
typedef double Lanes2 __attribute__((vector_size(16)));

inline Lanes2 load2(const double* p) {
  Lanes2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, Lanes2 v) { std::memcpy(p, &v, sizeof v); }

// dst[c] += src[c]
template <int KC>
inline void add_into(double* dst, const double* src) {
  for (int c = 0; c + 1 < KC; c += 2) store2(dst + c, load2(dst + c) + load2(src + c));
  if constexpr (KC % 2 == 1) dst[KC - 1] += src[KC - 1];
}

// dst[c] += src[c] * factor
template <int KC>
inline void add_scaled_into(double* dst, const double* src, double factor) {
  const Lanes2 f = {factor, factor};
  for (int c = 0; c + 1 < KC; c += 2) store2(dst + c, load2(dst + c) + load2(src + c) * f);
  if constexpr (KC % 2 == 1) dst[KC - 1] += src[KC - 1] * factor;
}

// One pass over the rows: per row the class log-joints l_k (ln pi_k plus the
// observed cells' terms, indicators ascending), the log-sum-exp L_i and the
// posteriors exp(l_k - L_i); the totals are summed in row order. KC is the
// class count when known at compile time, else 0.
template <int KC, PassMode Mode>
double pass(const ObservedCells& cells, std::size_t k_dyn, const LogTables& logs, MSums* sums,
            Matrix* posterior, double* scratch) {
  const std::size_t K = KC > 0 ? static_cast<std::size_t>(KC) : k_dyn;
  const double* ln_pi = logs.ln_pi.data();
  const double* table = logs.cell.data();
  // With K known at compile time the per-row values live in local arrays the
  // compiler can keep in registers (nothing else can point at them).
  constexpr std::size_t kLocal = KC > 0 ? static_cast<std::size_t>(KC) : 1;
  double l_local[kLocal];
  double q_local[kLocal];
  double* l = KC > 0 ? l_local : scratch;
  double* q = KC > 0 ? q_local : scratch + K;
  double total = 0.0;
  const std::uint32_t* codes = cells.codes.data();
  for (std::size_t i = 0; i < cells.n_rows; ++i) {
    const std::size_t begin = cells.offsets[i], end = cells.offsets[i + 1];
    for (std::size_t c = 0; c < K; ++c) l[c] = ln_pi[c];
    for (std::size_t t = begin; t < end; ++t) {
      const double* entry = table + std::size_t{codes[t]} * K;
      if constexpr (KC > 0) {
        add_into<KC>(l, entry);
      } else {
        for (std::size_t c = 0; c < K; ++c) l[c] += entry[c];
      }
    }
    double m = kNegInf;
    for (std::size_t c = 0; c < K; ++c) {
      if (l[c] > m) m = l[c];
    }
    double s = 0.0;
    for (std::size_t c = 0; c < K; ++c) s += std::exp(l[c] - m);
    const double li = m + std::log(s);
    for (std::size_t c = 0; c < K; ++c) q[c] = std::exp(l[c] - li);
    total += li;
    if constexpr (Mode == PassMode::StorePosterior) {
      double* row = posterior->row(i);
      for (std::size_t c = 0; c < K; ++c) row[c] = q[c];
    } else {
      double* pi_sum = sums->pi_sum.data();
      double* s_all = sums->s.data();
      double* s_one = sums->s1.data();
      for (std::size_t c = 0; c < K; ++c) pi_sum[c] += q[c];
      for (std::size_t t = begin; t < end; ++t) {
        const std::size_t code = codes[t];
        const std::size_t base = (code >> 1) * K;
        double* sa = s_all + base;
        // Without a branch: a cell equal to 0 adds +0.0 to the ones-sum, which
        // leaves it bit-for-bit unchanged (the sums start at +0.0 and only
        // non-negative posteriors are added; a NaN posterior fails the run).
        const double one = static_cast<double>(code & 1);
        double* so = s_one + base;
        if constexpr (KC > 0) {
          add_into<KC>(sa, q);
          add_scaled_into<KC>(so, q, one);
        } else {
          for (std::size_t c = 0; c < K; ++c) sa[c] += q[c];
          for (std::size_t c = 0; c < K; ++c) so[c] += q[c] * one;
        }
      }
    }
  }
  return total;
}

template <PassMode Mode>
double dispatch_pass(const ObservedCells& cells, std::size_t k, const LogTables& logs, MSums* sums,
                     Matrix* posterior, double* scratch) {
  switch (k) {
    case 2: return pass<2, Mode>(cells, k, logs, sums, posterior, scratch);
    case 3: return pass<3, Mode>(cells, k, logs, sums, posterior, scratch);
    case 4: return pass<4, Mode>(cells, k, logs, sums, posterior, scratch);
    case 5: return pass<5, Mode>(cells, k, logs, sums, posterior, scratch);
    case 6: return pass<6, Mode>(cells, k, logs, sums, posterior, scratch);
    case 7: return pass<7, Mode>(cells, k, logs, sums, posterior, scratch);
    case 8: return pass<8, Mode>(cells, k, logs, sums, posterior, scratch);
    default: return pass<0, Mode>(cells, k, logs, sums, posterior, scratch);
  }
}

// A pass that stores the posterior matrix and returns the total (the plain E-step).
double store_pass(const ObservedCells& cells, const std::vector<double>& pi, const Matrix& rho,
                  Matrix& posterior) {
  const std::size_t k = pi.size();
  LogTables logs;
  logs.resize(k, rho.cols());
  logs.fill(pi, rho);
  std::vector<double> scratch(2 * k);
  return dispatch_pass<PassMode::StorePosterior>(cells, k, logs, nullptr, &posterior, scratch.data());
}

}  // namespace

namespace em {

double e_step(const LcaData& data, const std::vector<double>& pi, const Matrix& rho, Matrix& posterior) {
  if (posterior.rows() != data.n_individuals || posterior.cols() != pi.size()) {
    posterior = Matrix(data.n_individuals, pi.size());
  }
  const ObservedCells cells = ObservedCells::from(data);
  return store_pass(cells, pi, rho, posterior);
}

Matrix posterior(const LcaData& data, const std::vector<double>& pi, const Matrix& rho) {
  Matrix out(data.n_individuals, pi.size());
  const ObservedCells cells = ObservedCells::from(data);
  store_pass(cells, pi, rho, out);
  return out;
}

LcaRestartResult fit_single_class(const LcaData& data) {
  LcaRestartResult out;
  out.pi = {1.0};
  out.rho = Matrix(1, data.n_items);
  const std::vector<double> prev = data.prevalences();
  for (std::size_t j = 0; j < data.n_items; ++j) {
    double r = prev[j];
    if (r < 1e-8) r = 1e-8;
    if (r > 0.99999999) r = 0.99999999;
    out.rho(0, j) = r;
  }
  double total = 0.0;
  for (std::size_t i = 0; i < data.n_individuals; ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < data.n_items; ++j) {
      if (data.is_missing(i, j)) continue;
      const double r = out.rho(0, j);
      row += data.value(i, j) == 1 ? std::log(r) : std::log(1.0 - r);
    }
    total += row;
  }
  out.log_likelihood = total;
  out.iterations = 1;
  out.converged = true;
  return out;
}

LcaResult<LcaRestartResult> run_em(const LcaData& data, std::uint32_t k, std::vector<double> pi, Matrix rho,
                                   std::uint32_t max_iter, double tol) {
  if (k == 0) return std::unexpected(LcaError::invalid_class_count(0));
  if (k == 1) return fit_single_class(data);
  const ObservedCells cells = ObservedCells::from(data);
  return run_em(data, cells, k, std::move(pi), std::move(rho), max_iter, tol);
}

LcaResult<LcaRestartResult> run_em(const LcaData& data, const ObservedCells& cells, std::uint32_t k,
                                   std::vector<double> pi, Matrix rho, std::uint32_t max_iter, double tol) {
  if (k == 0) return std::unexpected(LcaError::invalid_class_count(0));
  if (k == 1) return fit_single_class(data);
  LcaRestartResult out;
  if (max_iter == 0) {
    out.pi = std::move(pi);
    out.rho = std::move(rho);
    out.log_likelihood = kNegInf;
    out.iterations = 0;
    out.converged = false;
    return out;
  }
  const std::size_t p = data.n_items;
  const double n = static_cast<double>(data.n_individuals);
  // The whole workspace of the run, allocated once.
  LogTables logs;
  logs.resize(k, p);
  MSums sums;
  sums.resize(k, p);
  std::vector<double> scratch(2 * std::size_t{k});

  // One E-step fused with the sums of the M-step that follows it.
  auto e_step_with_sums = [&]() {
    logs.fill(pi, rho);
    sums.clear();
    return dispatch_pass<PassMode::Accumulate>(cells, k, logs, &sums, nullptr, scratch.data());
  };

  double ll = e_step_with_sums();
  std::uint32_t it = 1;
  double prev = kNegInf;
  while (!std::isnan(ll)) {
    for (std::size_t c = 0; c < k; ++c) pi[c] = sums.pi_sum[c] / n;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t j = 0; j < p; ++j) {
        rho(c, j) = (1e-8 + sums.s1[j * k + c]) / (2e-8 + sums.s[j * k + c]);
      }
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (pi[c] < 1e-10) return std::unexpected(LcaError::numerical_instability("Empty class detected"));
    }
    const bool converged = it != 1 && std::fabs(ll - prev) / std::max(std::fabs(prev), 1.0) < tol;
    if (converged || it == max_iter) {
      out.pi = std::move(pi);
      out.rho = std::move(rho);
      out.log_likelihood = ll;
      out.iterations = it;
      out.converged = converged;
      return out;
    }
    const double next = e_step_with_sums();
    ++it;
    prev = ll;
    ll = next;
  }
  return std::unexpected(LcaError::numerical_instability("NaN log-likelihood in E-step"));
}

}  // namespace em
}  // namespace korvane::lca
