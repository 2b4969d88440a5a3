# How often sdr() estimates the right number of directions under each rule:
# the default "sequential" (0 unless the permutation test of no direction
# rejects at 5 %, then the first k whose test of d = k does not reject;
# the tests hold the predictors fixed, sdr-nulls.R) and the ladle (the same
# test of no direction, then the ladle over k >= 1), read from the same
# fit, on a null model (y independent of x) and on single- and two-index
# models, p = 10, n = 400, with independent and AR(0.5)-correlated Gaussian
# predictors, and with x10 (in no direction) binary or log-normal beside
# nine independent Gaussian ones.
#
#   R_LIBS=$PWD/lib Rscript bench/dimension.R [replicates] [B] [kinds]
#
# (kinds: a comma-separated subset of "rho 0", "rho 0.5", binary, lognormal.)
# Prints, for each model, kind of predictors and rule, the share of
# replicates with each estimated dimension and the rate of the right one
# with its standard error.  The replicates are spread over up to four
# workers (BENCH_WORKERS; the result does not depend on it: each replicate
# has its own seed).
#
# One run (100 replicates, B = 100, OPENBLAS_NUM_THREADS=1, four workers on
# a shared machine): the rate of the right dimension (standard error), by
# the default rule, the ladle, and the sequential tests as they were
# before the nulls held the predictors fixed (the part of Z orthogonal to
# the first k eigenvectors permuted, the statistic the (k+1)-th eigenvalue
# of M, the test of no direction on M itself; the same seeds):
#     model predictors  sequential     ladle        tests before
#      null      rho 0  0.97 (0.017)   0.97 (0.017)  0.97 (0.017)
#      null    rho 0.5  0.97 (0.017)   0.97 (0.017)  0.97 (0.017)
#      null     binary  0.97 (0.017)   0.97 (0.017)  0.98 (0.014)
#      null  lognormal  0.96 (0.020)   0.96 (0.020)  0.95 (0.022)
#    linear      rho 0  0.99 (0.010)   1.00 (0)      0.98 (0.014)
#    linear    rho 0.5  0.98 (0.014)   1.00 (0)      0.98 (0.014)
#    linear     binary  0.99 (0.010)   1.00 (0)      0.98 (0.014)
#    linear  lognormal  1.00 (0)       0.03 (0.017)  0.94 (0.024)
#      even      rho 0  0.96 (0.020)   0.97 (0.017)  0.97 (0.017)
#      even    rho 0.5  0.99 (0.010)   0.97 (0.017)  0.91 (0.029)
#      even     binary  1.00 (0)       0.96 (0.020)  0.97 (0.017)
#      even  lognormal  0.91 (0.029)   0.01 (0.010)  0.32 (0.047)
#  rational      rho 0  0.99 (0.010)   1.00 (0)      0.99 (0.010)
#  rational    rho 0.5  1.00 (0)       1.00 (0)      0.97 (0.017)
#  rational     binary  1.00 (0)       1.00 (0)      0.91 (0.029)
#  rational  lognormal  1.00 (0)       0.00 (0)      0.21 (0.041)
#  additive      rho 0  1.00 (0)       0.68 (0.047)  0.94 (0.024)
#  additive    rho 0.5  0.96 (0.020)   1.00 (0)      0.97 (0.017)
#  additive     binary  0.99 (0.010)   0.43 (0.050)  0.90 (0.030)
#  additive  lognormal  0.88 (0.032)   0.04 (0.020)  0.01 (0.010)
# The ladle takes the eigenvalue that a log-normal predictor outside the
# model gives M for a direction (97 % of the linear samples at d = 2, all
# the rational ones at d = 3), and a binary one halves its rate on the
# additive model; the tests count neither.  Before, the test of no
# direction (the largest eigenvalue of M, not less its permutation mean)
# missed the even link beside a log-normal predictor in 45 % of the
# samples, whose own eigenvalue was the largest.  On the Gaussian rows the
# default rule is within two standard errors of the ladle but on the weak
# additive model at rho = 0 (1.00 against 0.68), and of the tests before.
# The standard errors of rows that share a model are not independent (the
# kinds share their seeds).
#
# The refined fit takes this estimate.  Choosing k instead by the
# leave-one-out error of the refined fits over k = 1, 2, ... (stopping
# at the first k that scores no better; 30 replicates, B = 100) gave, in
# the order of the Gaussian rows above: 0.90 0.90 0.17 0.67 0.93 0.97 1.00
# 1.00 1.00 1.00 right, against 0.90 0.90 1.00 1.00 0.97 0.97 1.00 1.00
# 0.67 1.00 for the ladle on the same replicates: the linear model was put
# at 2 in 83 % and 33 % of the samples.

source("bench/sdr_setup.R")
sizes <- sizes_from_args(100, 100)
replicates <- sizes$replicates
B <- sizes$B
models <- sdr_models
# The predictors: independent and AR(0.5) Gaussian ones, and Gaussian
# x1..x9 with x10 (in no direction) binary (1 with probability 0.3, as a
# factor of two levels codes it) or log-normal exp(N(0, 1)), whitened with
# the rest by the fit.
predictors <- function(kind) {
  X <- ar_predictors(if (kind == "rho 0.5") 0.5 else 0)
  if (kind == "binary") X[, 10] <- rbinom(n, 1, 0.3)
  if (kind == "lognormal") X[, 10] <- exp(X[, 10])
  X
}
kinds <- c("rho 0", "rho 0.5", "binary", "lognormal")
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 3) kinds <- strsplit(args[3], ",")[[1]]

one_replicate <- function(r, model, kind) {
  X <- predictors(kind)
  y <- model$f(X %*% cbind(b1, b2))
  # The bootstrap inside runs sequentially in each worker.  The tests run
  # in sequence up to the first that does not reject, which the sequential
  # rule reads; the ladle's estimate is read from the same fit.
  fit <- sdr(method = "kernel", x = X, y = y, B = B, seed = r, sequential = TRUE)
  tests <- fit$dimension_tests
  kept <- tests$k[tests$p_value > 0.05]
  kmax <- max(quorvale:::ladle_kmax(p), 1L)
  c(ladle = if (fit$permutation$p_value > 0.05) 0L else quorvale:::ladle_estimate(fit$criterion),
    sequential = if (length(kept)) min(kept) else min(max(tests$k) + 1L, kmax))
}

cat(sprintf(paste0("estimates of the dimension: p = %d, n = %d, B = %d, %d replicates per row, ",
                   "%d workers, OPENBLAS_NUM_THREADS=%s, quorvale from %s\n\n"),
            p, n, B, replicates, workers, Sys.getenv("OPENBLAS_NUM_THREADS", "unset"),
            dirname(find.package("quorvale"))))
rows <- list()
for (name in names(models)) for (kind in kinds) {
  est <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, model = models[[name]],
                                      kind = kind, future.seed = 2024L,
                                      future.packages = "quorvale"))
  for (rule in colnames(est)) {
    shares <- table(factor(est[, rule], levels = 0:4)) / replicates
    right <- mean(est[, rule] == models[[name]]$d)
    rows[[length(rows) + 1L]] <- data.frame(
      model = sub("  .*", "", name), predictors = kind, true_d = models[[name]]$d, rule = rule,
      `d=0` = shares[["0"]], `d=1` = shares[["1"]], `d=2` = shares[["2"]],
      `d=3` = shares[["3"]], `d=4` = shares[["4"]], right = right,
      se = sqrt(right * (1 - right) / replicates), check.names = FALSE)
  }
}
plan(sequential)
cat("models (b1 = (e1 + e2)/sqrt(2), b2 = (e4 - e5)/sqrt(2), e ~ N(0, 1)):\n")
cat(paste0("  ", names(models), collapse = "\n"), "\n\n")
cat("ladle: 0 unless the test of no direction rejects at 5 %, then the ladle over k >= 1;\n",
    "sequential: the first k whose test of d = k does not reject at 5 %\n\n", sep = "")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
