// lca-fit: fits latent class models to a CSV of 0/1 indicators (an empty field
// is missing; the header row names the indicators) and prints, per class count,
// the log-likelihood, BIC, class shares, iterations and convergence. With
// --out DIR it also writes the method tables and charts into DIR/models.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <new>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lca/charts.h"
#include "lca/indicator_csv.h"
#include "lca/method/diagnostics.h"
#include "lca/method/export.h"
#include "lca/method/fit.h"
#include "runtime/number_format.h"
#include "runtime/worker_pool.h"

namespace {

constexpr const char* kUsage =
    "usage: lca-fit DATA.csv [--k-min 2] [--k-max 6] [--restarts 50] [--seed 42] [--threads N]\n"
    "               [--max-iter 500] [--tol 1e-6] [--out DIR]\n";

// Parses the whole text or fails: "50" passes, "50x" and an empty text do not. For the unsigned
// options std::from_chars takes no minus sign, so "-1" fails instead of wrapping. For a double it
// does accept "inf" and "nan", which is why --tol is checked again after the loop.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Exit status 2 is for a bad command line; failures while reading, fitting or writing return 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "lca-fit: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int run(int argc, char** argv) {
  using namespace korvane;
  using namespace korvane::lca;
  std::optional<std::string> data_path;
  // threads stays 0 unless --threads gives a number above it, and then init_worker_pool is not
  // called here.
  std::uint32_t k_min = 2, k_max = 6, threads = 0;
  LcaFitOptions options;
  options.seed = 42;
  options.n_restarts = 50;
  options.max_iter = 500;
  options.tol = 1e-6;
  std::optional<std::filesystem::path> out_dir;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg.starts_with("--")) {
      // Each option starting with "--", apart from --help, takes a value, so the check is made
      // once here. The next argument is taken whatever it looks like: in "--k-min --k-max 4" the
      // value of --k-min is "--k-max", which then fails to parse.
      if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", arg));
      const std::string_view value = argv[++i];
      bool ok = true;
      if (arg == "--k-min") ok = parse_number(value, k_min);
      else if (arg == "--k-max") ok = parse_number(value, k_max);
      else if (arg == "--restarts") ok = parse_number(value, options.n_restarts);
      else if (arg == "--threads") ok = parse_number(value, threads);
      else if (arg == "--max-iter") ok = parse_number(value, options.max_iter);
      else if (arg == "--tol") ok = parse_number(value, options.tol);
      else if (arg == "--seed") {
        std::uint64_t seed = 0;
        ok = parse_number(value, seed);
        options.seed = seed;
      } else if (arg == "--out") out_dir = std::filesystem::path(std::string(value));
      else return usage_error(fmt::format("unknown option {}", arg));
      // One test serves the numeric options; ok stays true for --out, whose text is not parsed.
      if (!ok) return usage_error(fmt::format("invalid value '{}' for {}", value, arg));
      continue;
    }
    if (data_path) return usage_error(fmt::format("unexpected argument '{}'", arg));
    data_path = std::string(arg);
  }
  if (!data_path) return usage_error("missing DATA.csv");
  if (k_min == 0) return usage_error("--k-min must be at least 1");
  // With k_min at least 1 and not above k_max, the fitting loop runs at least once.
  if (k_min > k_max) return usage_error(fmt::format("--k-min {} is above --k-max {}: no class count to fit", k_min, k_max));
  // NaN would pass a plain "tol < 0" test, since comparisons with NaN are false, so finiteness is
  // tested first.
  if (!std::isfinite(options.tol) || options.tol < 0) {
    return usage_error(fmt::format("--tol must be a finite number >= 0, not '{}'", options.tol));
  }
  // The pool is set up before the data is read and before worker_count() is printed.
  if (threads > 0) {
    if (auto st = init_worker_pool(threads); !st) {
      std::fprintf(stderr, "lca-fit: %s\n", st.error().to_string().c_str());
      return 1;
    }
  }

  auto data = read_indicator_csv(*data_path);
  if (!data) {
    std::fprintf(stderr, "lca-fit: %s\n", data.error().to_string().c_str());
    return 1;
  }
  // This limit needs the row count, so it waits until the file is read and returns 1, not the
  // usage status. With 5 rows, --k-max 5 is accepted and 6 is refused.
  if (k_max > data->n_individuals) {
    std::fprintf(stderr, "lca-fit: --k-max %u is above the number of rows (%zu)\n", k_max, data->n_individuals);
    return 1;
  }
  std::printf("data: %zu rows, %zu indicators, %zu worker threads\n", data->n_individuals, data->n_items,
              worker_count());

  std::vector<LcaModelFit> fits;
  // The counter is 64 bits wide so that it can pass the largest 32-bit k_max; a 32-bit one would
  // wrap to 0 there and the loop would not end.
  for (std::uint64_t k = k_min; k <= k_max; ++k) {
    const auto start = std::chrono::steady_clock::now();
    // Asks for the range k to k, one class count per call, so that each count has its own time and
    // its line appears as soon as it is done. An error at one count ends the run, and no tables
    // are written for the counts before it.
    auto fit = fit::fit_class_range(*data, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k), options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!fit) {
      std::fprintf(stderr, "lca-fit: K=%llu: %s\n", static_cast<unsigned long long>(k), fit.error().display().c_str());
      return 1;
    }
    // m refers into fit, so it must not be used after the move at the end of the loop body.
    const LcaModelFit& m = fit->front();
    std::string shares;
    for (std::size_t c = 0; c < m.pi.size(); ++c) {
      if (c > 0) shares += ',';
      shares += format_fixed(m.pi[c], 6);
    }
    std::printf("K=%u log_likelihood=%s bic=%s shares=%s iterations=%u converged=%s replications=%u seconds=%.3f\n",
                m.n_classes, format_shortest_positional(m.log_likelihood).c_str(),
                format_fixed(m.statistics.bic, 4).c_str(), shares.c_str(), m.iterations,
                m.converged ? "true" : "false", m.replications, seconds);
    // Redirected output is usually block buffered; the flush shows each result before the next,
    // perhaps long, fit starts.
    std::fflush(stdout);
    fits.push_back(std::move(fit->front()));
  }

  if (out_dir && !fits.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*out_dir / "models", ec);
    if (ec) {
      std::fprintf(stderr, "lca-fit: failed to create %s: %s\n", (*out_dir / "models").string().c_str(),
                   ec.message().c_str());
      return 1;
    }
    // The model drawn and tabulated: the converged fit with the lowest BIC
    // (the first fit when none converged).
    const LcaModelFit* chosen = nullptr;
    // With BIC 1050 at K=2, 1030 at K=3 without convergence and 1040 at K=4, K=4 is chosen. The
    // strict comparison keeps the smaller class count on a tie, as fits are in rising order of K.
    for (const auto& f : fits) {
      if (f.converged && (chosen == nullptr || f.statistics.bic < chosen->statistics.bic)) chosen = &f;
    }
    if (chosen == nullptr) chosen = &fits.front();
    LcaDiagnosticThresholds thresholds;
    // Fixed here, whatever --restarts says.
    thresholds.ll_replication_target = 20;
    const LcaDiagnostics diag = diagnostics::run_diagnostics(*chosen, *data, thresholds);
    // Computed once: the posterior table, the modal classes and the confidence chart use the same
    // matrix and so agree with each other.
    const Matrix post = fit::posterior_probabilities(*chosen, *data);
    const auto modal = export_::assign_modal_class(post);
    auto path = [&](const char* name) { return analysis_artifact_path(*out_dir, name); };
    // The table writers and the chart writers report different error types, hence two helpers that
    // print the error and turn it into a bool.
    auto check = [](const std::expected<void, LcaError>& st) {
      if (!st) std::fprintf(stderr, "lca-fit: %s\n", st.error().display().c_str());
      return st.has_value();
    };
    auto check_status = [](const Status& st) {
      if (!st) std::fprintf(stderr, "lca-fit: %s\n", st.error().to_string().c_str());
      return st.has_value();
    };
    // The || chain stops at the first failure, so later outputs are not attempted; those written
    // before it stay on disk.
    if (!check(export_::write_selection_stats_csv(fits, path("lca_selection_stats.csv"))) ||
        !check_status(write_model_selection_chart(*out_dir, fits)) ||
        !check(export_::write_parameters_csv(*chosen, path("lca_params.csv"))) ||
        !check(export_::write_posteriors_csv(post, *data, path("lca_posteriors.csv"))) ||
        !check(export_::write_diagnostics_csv(diag, path("lca_diagnostics.csv"))) ||
        !check_status(write_class_prevalence_chart(*out_dir, chosen->pi)) ||
        !check_status(write_posterior_confidence_chart(*out_dir, post, modal)) ||
        !check_status(write_profile_heatmap_chart(*out_dir, *chosen))) {
      return 1;
    }
    std::printf("wrote tables and charts of K=%u into %s\n", chosen->n_classes, (*out_dir / "models").string().c_str());
  }
  return 0;
}

// Running out of memory ends in a message and status 1 instead of an uncaught exception.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("lca-fit: out of memory\n", stderr);
    return 1;
  }
}
