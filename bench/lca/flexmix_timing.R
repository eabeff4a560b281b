# Times flexmix's binary latent class model (FLXMCmvbinary) on a CSV of 0/1
# indicators: for each K, `reps` random starts run to convergence with the
# same iteration limit and tolerance as the korvane fit. Prints one line per K:
# "K=<k> seconds=<s> reps=<r> loglik=<ll>".
suppressPackageStartupMessages(library(flexmix))
args <- commandArgs(trailingOnly = TRUE)
path <- args[1]
k_min <- as.integer(args[2])
k_max <- as.integer(args[3])
reps <- as.integer(args[4])
max_iter <- as.integer(args[5])
tol <- as.numeric(args[6])
x <- as.matrix(read.csv(path))
storage.mode(x) <- "integer"
set.seed(42)
for (k in k_min:k_max) {
  t <- system.time(fit <- stepFlexmix(x ~ 1, k = k, model = FLXMCmvbinary(), nrep = reps, verbose = FALSE,
                                      control = list(tolerance = tol, iter.max = max_iter, minprior = 0)))
  cat(sprintf("K=%d seconds=%.3f reps=%d loglik=%.6f\n", k, t[["elapsed"]], reps, as.numeric(logLik(fit))))
  flush(stdout())
}
