# How often sdr() estimates the right number of directions (0 unless the
# permutation test of no direction rejects at 5 %, otherwise the ladle over
# k >= 1; B bootstrap replicates and as many permutations), and how often
# the sequential tests of each dimension do (the first k whose test of
# d = k does not reject at 5 %, on the same permutations), on a null model
# (y independent of x) and on single- and two-index models, p = 10, n = 400,
# with independent and AR(0.5)-correlated Gaussian predictors.
#
#   R_LIBS=$PWD/lib Rscript bench/dimension.R [replicates] [B]
#
# Prints, for each model and rule, the share of replicates with each
# estimated dimension and the rate of the right one with its standard
# error.  The replicates are spread over
# up to four cores with future.apply when more than one is available (the
# result does not depend on it: each replicate has its own seed).
#
# One run (100 replicates, B = 100, OPENBLAS_NUM_THREADS=1, four workers on
# a shared machine; shares of the estimated dimension, the rate of the
# right one and its standard error):
#     model rho true_d       rule  d=0  d=1  d=2  d=3 d=4 right     se
#      null 0.0      0      ladle 0.97 0.03 0.00 0.00   0  0.97 0.0171
#      null 0.0      0 sequential 0.97 0.03 0.00 0.00   0  0.97 0.0171
#      null 0.5      0      ladle 0.97 0.03 0.00 0.00   0  0.97 0.0171
#      null 0.5      0 sequential 0.97 0.03 0.00 0.00   0  0.97 0.0171
#    linear 0.0      1      ladle 0.00 1.00 0.00 0.00   0  1.00 0.0000
#    linear 0.0      1 sequential 0.00 0.98 0.02 0.00   0  0.98 0.0140
#    linear 0.5      1      ladle 0.00 1.00 0.00 0.00   0  1.00 0.0000
#    linear 0.5      1 sequential 0.00 0.98 0.01 0.01   0  0.98 0.0140
#      even 0.0      1      ladle 0.00 0.97 0.03 0.00   0  0.97 0.0171
#      even 0.0      1 sequential 0.00 0.97 0.03 0.00   0  0.97 0.0171
#      even 0.5      1      ladle 0.00 0.97 0.03 0.00   0  0.97 0.0171
#      even 0.5      1 sequential 0.00 0.91 0.08 0.01   0  0.91 0.0286
#  rational 0.0      2      ladle 0.00 0.00 1.00 0.00   0  1.00 0.0000
#  rational 0.0      2 sequential 0.00 0.00 0.99 0.01   0  0.99 0.0100
#  rational 0.5      2      ladle 0.00 0.00 1.00 0.00   0  1.00 0.0000
#  rational 0.5      2 sequential 0.00 0.00 0.97 0.03   0  0.97 0.0171
#  additive 0.0      2      ladle 0.00 0.32 0.68 0.00   0  0.68 0.0467
#  additive 0.0      2 sequential 0.00 0.00 0.94 0.06   0  0.94 0.0238
#  additive 0.5      2      ladle 0.00 0.00 1.00 0.00   0  1.00 0.0000
#  additive 0.5      2 sequential 0.00 0.00 0.97 0.03   0  0.97 0.0171
#
# The sequential tests overestimate by one in about the level's share of
# the replicates (their test at the true k rejects at 5 %), where the
# ladle rarely does; they find the weak second direction of the additive
# model at rho = 0 in 94 % against the ladle's 68 % (71 % before the
# resamples' responses were coded again from their raw values).  Both
# rules share the test of no direction, hence the same null rows.
#
# With the raw response in the y-kernel in place of its normal scores
# (theta_y = 1/var(y)) the same replicates gave 0.96 for the null rows,
# 0.99 and 0.98 for the even ones and 0.76 for the additive one at rho = 0.
#
# The ladle alone (the same replicates, raw response) said 0 for the null
# model in 76 % and 1 in 24 %; every other row was the same.  In the
# additive model with independent predictors the second direction is weak
# for M at the default precisions: lambda2 / lambda1 has median 0.12 (0.09
# to 0.20 over 40 replicates; 0.12 on the normal scores too), below the
# 0.27 that noise reaches in the even single-index model, and
# lambda2 / lambda3 has median 3.2 (4.4 with correlated predictors, where
# b2'x has variance 0.5 and sin(b2'x) is nearly linear); a permutation test
# of "one direction suffices" (the coordinates orthogonal to the first
# eigenvector permuted) rejected at 5 % in 31 of 40 replicates.
# Estimating 1 there is mostly a lack of signal, not of the rule.  Nor do
# the precisions help: tune = TRUE (chosen at the ladle's first estimate,
# B = 50) found 2 in 22 of 40 replicates, against 28 at the default.

# The refined fit (the default) takes this estimate.  Choosing k instead by
# the leave-one-out error of the refined fits over k = 1, 2, ... (stopping
# at the first k that scores no better; 30 replicates, B = 100) gave, in
# the order of the rows above: 0.90 0.90 0.17 0.67 0.93 0.97 1.00 1.00 1.00
# 1.00 right, against 0.90 0.90 1.00 1.00 0.97 0.97 1.00 1.00 0.67 1.00 for
# the ladle on the same replicates: the linear model was put at 2 in 83 %
# and 33 % of the samples.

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
