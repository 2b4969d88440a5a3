# The bootstrap standard errors and percentile intervals of the standardised
# directions of sdr() against the spread of the estimate over simulated
# data sets, on the single-index models of sdr_setup.R (p = 10, n = 400,
# b1 = (e1 + e2)/sqrt(2), independent and AR(0.5) Gaussian predictors of
# unit variance, so that the true standardised direction is b1).
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/standard_errors.R [replicates] [B]
#
# Each replicate draws a data set, fits sdr() with the dimension estimated
# (B bootstrap replicates) and reads the first standardised direction, its
# bootstrap standard errors (vcov(fit, k = 1, scale = "standardised")) and
# its 95 % percentile intervals (confint()).  Prints, over the replicates,
# for the active coefficients (x1, x2) and the null ones (x3..x10): the
# standard deviation of the estimate, the mean bootstrap standard error,
# and the coverage of b1 by the intervals, with its standard error.
#
# One run (100 replicates, B = 100, OPENBLAS_NUM_THREADS=1, four workers on
# a shared machine):
#   model rho coefficients sd of estimate mean bootstrap se coverage 95%   (se)
#  linear 0.0       x1, x2         0.0331            0.0244        0.855 0.0320
#  linear 0.0      x3..x10         0.0344            0.0347        0.948 0.0076
#  linear 0.5       x1, x2         0.0411            0.0391        0.910 0.0229
#  linear 0.5      x3..x10         0.0480            0.0475        0.936 0.0095
#    even 0.0       x1, x2         0.0384            0.0792        0.970 0.0119
#    even 0.0      x3..x10         0.0570            0.0937        0.988 0.0042
#    even 0.5       x1, x2         0.0611            0.1115        0.970 0.0119
#    even 0.5      x3..x10         0.0812            0.1199        0.985 0.0051
# For the linear link the standard errors match the spread of the null
# coefficients and are a quarter short for the two active ones at rho = 0,
# whose unit-length estimate near 0.71 has a skewed distribution (coverage
# 0.855).  For the even link they are about twice the spread and the
# intervals over-cover: a resample repeats rows, and the kernel, which
# reads the local structure of pairs of points, sees the ties.

source("bench/sdr_setup.R")
sizes <- sizes_from_args(100, 100)
replicates <- sizes$replicates
B <- sizes$B
single <- sdr_models[vapply(sdr_models, `[[`, 0, "d") == 1]

one_replicate <- function(r, model, rho) {
  X <- ar_predictors(rho)
  colnames(X) <- paste0("x", seq_len(p))
  y <- model$f(X %*% cbind(b1, b2))
  fit <- sdr(method = "kernel", x = X, y = y, B = B, seed = r)
  s <- standardised_directions(fit, k = 1)[, 1]
  ci <- confint(fit, k = 1, scale = "standardised")
  # The direction's sign is arbitrary: compare with b1 on the fit's side.
  flip <- if (sum(s * b1) < 0) -1 else 1
  truth <- flip * b1
  c(estimate = flip * s, se = sqrt(diag(vcov(fit, k = 1, scale = "standardised"))),
    covered = ci[, 1] <= truth & truth <= ci[, 2])
}

cat(sprintf(paste0("bootstrap standard errors of the standardised direction: p = %d, n = %d, ",
                   "B = %d, %d replicates per row, %d workers, OPENBLAS_NUM_THREADS=%s\n\n"),
            p, n, B, replicates, workers, Sys.getenv("OPENBLAS_NUM_THREADS", "unset")))
rows <- list()
for (name in names(single)) for (rho in c(0, 0.5)) {
  res <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, model = single[[name]],
                                      rho = rho, future.seed = 2024L,
                                      future.packages = "quorvale"))
  for (part in list(list(label = "x1, x2", cols = 1:2), list(label = "x3..x10", cols = 3:10))) {
    est <- res[, part$cols]
    se <- res[, p + part$cols]
    covered <- res[, 2 * p + part$cols]
    rate <- mean(covered)
    rows[[length(rows) + 1L]] <- data.frame(
      model = sub("  .*", "", name), rho = rho, coefficients = part$label,
      `sd of estimate` = mean(apply(est, 2, sd)), `mean bootstrap se` = mean(se),
      # The coefficients of one replicate are not independent: the standard
      # error of the coverage is that of the replicates' own rates.
      `coverage 95%` = rate, `(se)` = sd(rowMeans(covered)) / sqrt(nrow(covered)),
      check.names = FALSE)
  }
}
plan(sequential)
cat("models (e ~ N(0, 1)):\n")
cat(paste0("  ", names(single), collapse = "\n"), "\n\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
