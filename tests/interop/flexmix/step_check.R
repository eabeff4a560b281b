# Fits R's flexmix (FLXMCmvbinary) to the indicator matrix the analysis step
# built and compares the maximised log-likelihood with the one in the step's
# selection statistics (K = 2). Fails when the relative difference exceeds 1e-6.
suppressPackageStartupMessages(library(flexmix))
dir <- commandArgs(trailingOnly = TRUE)[1]
x <- as.matrix(read.csv(file.path(dir, "indicators.csv"), check.names = FALSE))
stats <- read.csv(file.path(dir, "lca_selection_stats.csv"))
ours <- stats$log_likelihood[stats$k == 2]
set.seed(5)
fits <- stepFlexmix(x ~ 1, k = 2, model = FLXMCmvbinary(), nrep = 10, verbose = FALSE,
                    control = list(tolerance = 1e-13, iter.max = 20000, minprior = 0))
theirs <- as.numeric(logLik(fits))
rel <- abs(ours - theirs) / abs(theirs)
cat(sprintf("analysis step K=2: step %.4f flexmix %.10f relative difference %.3g\n", ours, theirs, rel))
quit(status = if (rel <= 1e-6) 0 else 1)
