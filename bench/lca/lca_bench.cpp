// Latent class fit benchmark: K = 2..6 with 50 restarts on 100,000 simulated
// rows of 30 yes/no indicators (5 % of cells missing), time per K, side by side
// with R's flexmix (FLXMCmvbinary) on the same rows in the same run.
//
// flexmix cannot take missing cells, so it receives the same rows with the
// masked cells restored to their simulated values (the same N x P problem, a
// little more work per iteration than ours). Because flexmix is slow on 100k
// rows it runs --flexmix-reps starts per K (default 2); its time is scaled
// linearly to the restart count of the korvane fit. The korvane fits are also
// timed on that complete matrix, so the ratio is shown like for like.
//
// usage: lca_bench [--rows 100000] [--items 30] [--missing 0.05] [--restarts 50]
//                  [--k-min 2] [--k-max 6] [--threads 8] [--flexmix-reps 2]
//                  [--no-flexmix] [--work DIR]
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "lca/indicator_csv.h"
#include "lca/method/fit.h"
#include "lca/method/random.h"
#include "runtime/atomic_file.h"
#include "runtime/number_format.h"

namespace {

using namespace korvane;
using namespace korvane::lca;

struct Options {
  std::size_t rows = 100000;
  std::size_t items = 30;
  double missing = 0.05;
  std::uint32_t restarts = 50;
  std::uint32_t k_min = 2;
  std::uint32_t k_max = 6;
  int threads = 8;
  std::uint32_t flexmix_reps = 2;
  bool flexmix = true;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "korvane_lca_bench";
};

template <class T>
bool parse(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Four latent classes with distinct profiles over the indicators; returns the
// masked data (ours) and the complete matrix (for flexmix).
std::pair<LcaData, LcaData> simulate(const Options& o) {
  ChaCha12Rng rng = ChaCha12Rng::from_seed(2024);
  const std::vector<double> shares = {0.4, 0.3, 0.2, 0.1};
  std::vector<std::vector<double>> rho(4, std::vector<double>(o.items));
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t j = 0; j < o.items; ++j) rho[c][j] = ((j + 3 * c) % 4 == 0) ? 0.8 : 0.05 + 0.05 * c;
  std::vector<std::pair<std::string, LcaColumn>> masked(o.items), full(o.items);
  for (std::size_t j = 0; j < o.items; ++j) {
    masked[j].first = full[j].first = fmt::format("item{}", j + 1);
    masked[j].second.reserve(o.rows);
    full[j].second.reserve(o.rows);
  }
  for (std::size_t i = 0; i < o.rows; ++i) {
    double u = rng.open01();
    std::size_t c = 0;
    while (c + 1 < shares.size() && u >= shares[c]) u -= shares[c++];
    for (std::size_t j = 0; j < o.items; ++j) {
      const auto v = static_cast<std::uint8_t>(rng.open01() < rho[c][j]);
      full[j].second.push_back(v);
      if (rng.open01() < o.missing) masked[j].second.push_back(std::nullopt);
      else masked[j].second.push_back(v);
    }
  }
  return {data::from_columns(std::move(masked), {}).value(), data::from_columns(std::move(full), {}).value()};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-flexmix") {
      o.flexmix = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "lca_bench: %s needs a value\n", argv[i]);
      return 2;
    }
    const std::string_view v = argv[++i];
    bool ok = true;
    if (a == "--rows") ok = parse(v, o.rows);
    else if (a == "--items") ok = parse(v, o.items);
    else if (a == "--missing") ok = parse(v, o.missing);
    else if (a == "--restarts") ok = parse(v, o.restarts);
    else if (a == "--k-min") ok = parse(v, o.k_min);
    else if (a == "--k-max") ok = parse(v, o.k_max);
    else if (a == "--threads") ok = parse(v, o.threads);
    else if (a == "--flexmix-reps") ok = parse(v, o.flexmix_reps);
    else if (a == "--work") o.work = std::string(v);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "lca_bench: bad option %s %s\n", argv[i - 1], argv[i]);
      return 2;
    }
  }

  auto [data, complete] = simulate(o);
  std::printf("data: %zu rows x %zu indicators, %.1f%% cells missing; %u restarts per K; %d threads\n",
              data.n_individuals, data.n_items, 100.0 * o.missing, o.restarts, o.threads);

  LcaFitOptions fit_options;
  fit_options.seed = 42;
  fit_options.max_iter = 500;
  fit_options.tol = 1e-6;
  fit_options.n_restarts = o.restarts;

  std::map<std::uint32_t, double> ours;
  std::printf("%-4s %12s %10s %11s %9s %s\n", "K", "log_lik", "seconds", "iterations", "converged", "replications");
  tbb::task_arena arena(o.threads);
  for (std::uint32_t k = o.k_min; k <= o.k_max; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    LcaResult<std::vector<LcaModelFit>> fit;
    arena.execute([&] { fit = fit::fit_class_range(data, k, k, fit_options); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!fit) {
      std::fprintf(stderr, "lca_bench: K=%u: %s\n", k, fit.error().display().c_str());
      return 1;
    }
    const LcaModelFit& m = fit->front();
    ours[k] = s;
    std::printf("%-4u %12.3f %10.3f %11u %9s %u\n", k, m.log_likelihood, s, m.iterations,
                m.converged ? "true" : "false", m.replications);
    std::fflush(stdout);
  }
  double ours_total = 0.0;
  for (const auto& [k, s] : ours) ours_total += s;
  std::printf("korvane total: %.3f s\n", ours_total);

  if (!o.flexmix) return 0;
  if (std::system("Rscript -e 'suppressPackageStartupMessages(library(flexmix))' >/dev/null 2>&1") != 0) {
    std::printf("flexmix: R or the flexmix package is not installed; no ratio\n");
    return 0;
  }
  // The same fits on the complete matrix flexmix receives, for a like-for-like ratio.
  std::map<std::uint32_t, double> ours_complete;
  for (std::uint32_t k = o.k_min; k <= o.k_max; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    LcaResult<std::vector<LcaModelFit>> fit;
    arena.execute([&] { fit = fit::fit_class_range(complete, k, k, fit_options); });
    ours_complete[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!fit) {
      std::fprintf(stderr, "lca_bench: K=%u (complete rows): %s\n", k, fit.error().display().c_str());
      return 1;
    }
    std::printf("complete rows K=%u: %.3f s, log_lik %.3f\n", k, ours_complete[k], fit->front().log_likelihood);
    std::fflush(stdout);
  }
  double complete_total = 0.0;
  for (const auto& [k, s] : ours_complete) complete_total += s;

  std::filesystem::create_directories(o.work);
  const auto csv = o.work / "lca_bench_complete.csv";
  if (auto st = write_file_atomic(csv, render_indicator_csv(complete)); !st) {
    std::fprintf(stderr, "lca_bench: %s\n", st.error().to_string().c_str());
    return 1;
  }
  const std::string cmd = fmt::format("Rscript '{}' '{}' {} {} {} {} {}", KORVANE_LCA_BENCH_R_SCRIPT, csv.string(),
                                      o.k_min, o.k_max, o.flexmix_reps, fit_options.max_iter, "1e-6");
  std::printf("flexmix: %u starts per K on the complete matrix, scaled to %u restarts\n", o.flexmix_reps, o.restarts);
  std::fflush(stdout);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "lca_bench: cannot run Rscript\n");
    return 1;
  }
  std::printf("%-4s %11s %17s %17s %8s %18s %8s\n", "K", "flexmix s", "flexmix scaled s", "korvane complete s",
              "ratio", "korvane missing s", "ratio");
  char line[512];
  double theirs_total = 0.0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    unsigned k = 0, reps = 0;
    double seconds = 0.0, loglik = 0.0;
    if (std::sscanf(line, "K=%u seconds=%lf reps=%u loglik=%lf", &k, &seconds, &reps, &loglik) != 4) {
      std::fputs(line, stdout);
      continue;
    }
    const double scaled = seconds * static_cast<double>(o.restarts) / static_cast<double>(reps);
    theirs_total += scaled;
    std::printf("%-4u %11.3f %17.1f %17.3f %7.1fx %18.3f %7.1fx   (flexmix log_lik %.3f)\n", k, seconds, scaled,
                ours_complete[k], scaled / ours_complete[k], ours[k], scaled / ours[k], loglik);
    std::fflush(stdout);
  }
  const int rc = pclose(pipe);
  if (rc != 0) std::fprintf(stderr, "lca_bench: Rscript exited with %d\n", rc);
  if (theirs_total > 0) {
    std::printf("total: flexmix scaled %.1f s; korvane %.3f s on the complete rows (%.1fx), %.3f s with missing "
                "cells (%.1fx)\n",
                theirs_total, complete_total, theirs_total / complete_total, ours_total, theirs_total / ours_total);
  }
  return rc == 0 ? 0 : 1;
}
