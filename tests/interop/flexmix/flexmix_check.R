# Compares the maximised log-likelihood of lca-fit with flexmix's binary latent
# class model (FLXMCmvbinary, best of several random starts) on simulated
# complete data sets. Fails when any relative difference exceeds 1e-6.
suppressPackageStartupMessages(library(flexmix))
args <- commandArgs(trailingOnly = TRUE)
lca_fit <- args[1]
work <- args[2]

simulate <- function(n, pi, rho, seed) {
  set.seed(seed)
  cls <- sample(seq_along(pi), n, replace = TRUE, prob = pi)
  x <- matrix(0L, n, ncol(rho))
  for (j in seq_len(ncol(rho))) x[, j] <- as.integer(runif(n) < rho[cls, j])
  colnames(x) <- paste0("item", seq_len(ncol(rho)))
  x
}

flexmix_loglik <- function(x, k, nrep, seed) {
  set.seed(seed)
  fits <- stepFlexmix(x ~ 1, k = k, model = FLXMCmvbinary(), nrep = nrep, verbose = FALSE,
                      control = list(tolerance = 1e-13, iter.max = 20000, minprior = 0))
  as.numeric(logLik(fits))
}

lca_loglik <- function(path, k) {
  out <- system2(lca_fit, c(path, "--k-min", k, "--k-max", k, "--restarts", 30, "--seed", 7,
                            "--tol", "1e-13", "--max-iter", 20000), stdout = TRUE)
  line <- grep(paste0("^K=", k, " "), out, value = TRUE)
  if (length(line) != 1) stop("unexpected lca-fit output:\n", paste(out, collapse = "\n"))
  as.numeric(sub(".*log_likelihood=([^ ]+) .*", "\\1", line))
}

cases <- list(
  list(name = "two classes, 6 items", n = 1500, k = 2, seed = 11,
       pi = c(0.6, 0.4),
       rho = rbind(c(0.9, 0.8, 0.85, 0.2, 0.1, 0.3), c(0.15, 0.2, 0.1, 0.8, 0.85, 0.7))),
  list(name = "three classes, 8 items", n = 2000, k = 3, seed = 12,
       pi = c(0.5, 0.3, 0.2),
       rho = rbind(c(0.9, 0.85, 0.8, 0.9, 0.1, 0.2, 0.15, 0.1),
                   c(0.1, 0.2, 0.15, 0.1, 0.9, 0.8, 0.85, 0.9),
                   c(0.85, 0.9, 0.1, 0.15, 0.85, 0.9, 0.2, 0.1))),
  list(name = "three classes fitted with two, 5 items", n = 1200, k = 2, seed = 13,
       pi = c(0.45, 0.35, 0.2),
       rho = rbind(c(0.8, 0.7, 0.9, 0.2, 0.3),
                   c(0.2, 0.3, 0.1, 0.7, 0.8),
                   c(0.6, 0.6, 0.6, 0.6, 0.6)))
)

failed <- FALSE
for (case in cases) {
  x <- simulate(case$n, case$pi, case$rho, case$seed)
  path <- file.path(work, paste0("flexmix_case_", case$seed, ".csv"))
  write.csv(x, path, row.names = FALSE, quote = FALSE)
  ours <- lca_loglik(path, case$k)
  theirs <- flexmix_loglik(x, case$k, nrep = 10, seed = case$seed)
  rel <- abs(ours - theirs) / abs(theirs)
  ok <- rel <= 1e-6
  cat(sprintf("%-40s K=%d lca-fit %.10f flexmix %.10f relative difference %.3g %s\n",
              case$name, case$k, ours, theirs, rel, if (ok) "ok" else "FAILED"))
  if (!ok) failed <- TRUE
}
quit(status = if (failed) 1 else 0)
