# How often sdr() estimates the right number of directions (0 unless the
# permutation test of no direction rejects at 5 %, otherwise the ladle over
# k >= 1; B bootstrap replicates and as many permutations) on a null model
# (y independent of x) and on single- and two-index models, p = 10, n = 400,
# with independent and AR(0.5)-correlated Gaussian predictors.
#
#   R_LIBS=$PWD/lib Rscript bench/dimension.R [replicates] [B]
#
# Prints, for each model, the share of replicates with each estimated
# dimension of the refined fit (the default: the permutation test, then the
# leave-one-out error of the refined fits over k) and the rate of the right
# one, and the rate of the kernel fit's ladle estimate from the same fits.  The replicates are spread over
# up to four cores with future.apply when more than one is available (the
# result does not depend on it: each replicate has its own seed).
#
# One run (100 replicates, B = 100; shares of the estimated dimension):
#       model rho true_d  d=0  d=1  d=2 d=3 d=4 right
#        null 0.0      0 0.97 0.03 0.00   0   0  0.97
#        null 0.5      0 0.97 0.03 0.00   0   0  0.97
#      linear 0.0      1 0.00 1.00 0.00   0   0  1.00
#      linear 0.5      1 0.00 1.00 0.00   0   0  1.00
#        even 0.0      1 0.00 0.97 0.03   0   0  0.97
#        even 0.5      1 0.00 0.97 0.03   0   0  0.97
#    rational 0.0      2 0.00 0.00 1.00   0   0  1.00
#    rational 0.5      2 0.00 0.00 1.00   0   0  1.00
#    additive 0.0      2 0.00 0.29 0.71   0   0  0.71
#    additive 0.5      2 0.00 0.00 1.00   0   0  1.00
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

source("bench/sdr_setup.R")
sizes <- sizes_from_args(100, 100)
replicates <- sizes$replicates
B <- sizes$B
models <- list(
  "null  y = e" =
    list(d = 0, f = function(u) rnorm(nrow(u))),
  "linear  y = b1'x + 0.5 e" =
    list(d = 1, f = function(u) u[, 1] + 0.5 * rnorm(nrow(u))),
  "even  y = (b1'x)^2 + 0.5 e" =
    list(d = 1, f = function(u) u[, 1]^2 + 0.5 * rnorm(nrow(u))),
  "rational  y = b1'x / (0.5 + (b2'x + 1.5)^2) + 0.2 e" =
    list(d = 2, f = function(u) u[, 1] / (0.5 + (u[, 2] + 1.5)^2) + 0.2 * rnorm(nrow(u))),
  "additive  y = (b1'x)^2 + 2 sin(b2'x) + 0.2 e" =
    list(d = 2, f = function(u) u[, 1]^2 + 2 * sin(u[, 2]) + 0.2 * rnorm(nrow(u))))
correlations <- c(0, 0.5)

one_replicate <- function(r, model, rho) {
  X <- ar_predictors(rho)
  y <- model$f(X %*% cbind(b1, b2))
  # The bootstrap inside runs sequentially in each worker.  The refined
  # fit's estimate and, from the same fit, the kernel fit's (the ladle on
  # its criterion once the permutation test rejects).
  fit <- sdr(x = X, y = y, B = B, seed = r)
  kernel <- if (fit$permutation$p_value > fit$control$level) 0L
            else which.min(fit$criterion$criterion[-1L])
  c(refined = fit$dimension, kernel = kernel)
}

cat(sprintf("ladle estimate of the dimension: p = %d, n = %d, B = %d, %d replicates per row, %d workers\n\n",
            p, n, B, replicates, workers))
rows <- list()
for (name in names(models)) for (rho in correlations) {
  both <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, model = models[[name]],
                                       rho = rho, future.seed = 2024L,
                                       future.packages = "quorvale"))
  est <- both[, "refined"]
  shares <- table(factor(est, levels = 0:4)) / replicates
  rows[[length(rows) + 1L]] <- data.frame(
    model = sub("  .*", "", name), rho = rho, true_d = models[[name]]$d,
    `d=0` = shares[["0"]], `d=1` = shares[["1"]], `d=2` = shares[["2"]], `d=3` = shares[["3"]],
    `d=4` = shares[["4"]], right = mean(est == models[[name]]$d),
    `kernel right` = mean(both[, "kernel"] == models[[name]]$d), check.names = FALSE)
}
plan(sequential)
cat("models (b1 = (e1 + e2)/sqrt(2), b2 = (e4 - e5)/sqrt(2), e ~ N(0, 1)):\n")
cat(paste0("  ", names(models), collapse = "\n"), "\n\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
