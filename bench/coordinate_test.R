# The marginal coordinate test of sdr fits: its size on null predictors and
# its power on active ones, on the simulated models of sdr_setup.R (p = 10,
# n = 400, b1 = (e1 + e2)/sqrt(2), b2 = (e4 - e5)/sqrt(2), independent and
# AR(0.5) Gaussian predictors), at level 0.05.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/coordinate_test.R [replicates] [B] [n]
#
# (n = 400 by default; a smaller n shows the power where n = 400 gives 1.)
# Each replicate draws a data set, fits sdr() at the true dimension (1 for
# the null model, whose dimension 0 has no direction to test against; the
# test's null conditions on that many directions of the other columns), and
# runs coordinate_test() with B permutations on: x10 alone and x6..x10
# together (null in every model), x1 (in b1) and x4 (in b2, active in the
# two-index models only).  Prints the rejection rate of each with its
# binomial standard error.  Replicates run on up to four workers; each has
# its own seed, so the result does not depend on their number.
#
# One run (200 replicates, B = 199, OPENBLAS_NUM_THREADS=1, four workers on
# a shared machine; rejection rate, * where the tested predictors are
# active), with the null that holds the predictors fixed (the response
# smoothed on the sufficient predictors of the other columns, its
# modified residuals permuted within cells of rows alike in them):
#               n = 400                         n = 100
#    model rho  x10   x6..x10 x1     x4         x10   x6..x10 x1     x4
#     null 0.0  0.040 0.015   0.040  0.060      0.065 0.060   0.085  0.065
#     null 0.5  0.040 0.020   0.045  0.030      0.060 0.055   0.075  0.075
#   linear 0.0  0.040 0.035   1*     0.045      0.045 0.055   1*     0.065
#   linear 0.5  0.055 0.035   1*     0.045      0.095 0.040   1*     0.050
#     even 0.0  0.050 0.040   1*     0.025      0.070 0.050   0.635* 0.055
#     even 0.5  0.060 0.045   1*     0.060      0.045 0.035   0.300* 0.055
# rational 0.0  0.025 0.045   1*     1*         0.035 0.010   1*     0.980*
# rational 0.5  0.025 0.025   1*     1*         0.040 0.035   1*     1*
# additive 0.0  0.030 0.025   1*     1*         0.040 0.015   0.465* 1*
# additive 0.5  0.030 0.025   0.995* 1*         0.020 0.025   0.395* 1*
# The standard error of a rate near 0.05 is 0.015.  Over the 28 null cells
# at n = 400 the mean rate is 0.038 (from 0.015 to 0.060), at n = 100 0.051
# (0.010 to 0.095).  The null that permuted the residuals of a linear
# regression of the tested columns on the others (exact for Gaussian
# predictors only) gave, on the same models: 0.038 (0.010 to 0.060) and
# 0.050 (0.025 to 0.085), with power at n = 100 of 0.625 and 0.230 (even),
# 0.445 and 0.320 (additive x1), 0.945 and 0.985 (rational x4).  The rows
# share their data sets across the columns, and the models share the
# predictors (one seed per replicate), so the cells are not independent.
# On real predictors see bench/real_predictors.R.

source("bench/sdr_setup.R")
sizes <- sizes_from_args(200, 199)
replicates <- sizes$replicates
B <- sizes$B
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 3) n <- as.integer(args[3])
level <- 0.05
tested <- list(x10 = 10L, `x6..x10` = 6:10, x1 = 1L, x4 = 4L)

one_replicate <- function(r, model, rho) {
  X <- ar_predictors(rho)
  colnames(X) <- paste0("x", seq_len(p))
  y <- model$f(X %*% cbind(b1, b2))
  fit <- sdr(method = "kernel", x = X, y = y, dimension = max(model$d, 1))
  vapply(tested, function(cols) coordinate_test(fit, cols, B = B, seed = r)$p.value, 0)
}

cat(sprintf(paste0("coordinate tests at level %.2f: p = %d, n = %d, B = %d permutations, ",
                   "%d replicates per row, %d workers, OPENBLAS_NUM_THREADS=%s\n\n"),
            level, p, n, B, replicates, workers, Sys.getenv("OPENBLAS_NUM_THREADS", "unset")))
start <- proc.time()[["elapsed"]]
rows <- list()
for (name in names(sdr_models)) for (rho in c(0, 0.5)) {
  model <- sdr_models[[name]]
  pv <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, model = model,
                                     rho = rho, future.seed = 2024L,
                                     future.packages = "quorvale"))
  rate <- colMeans(pv <= level)
  se <- sqrt(rate * (1 - rate) / replicates)
  active <- c(x10 = FALSE, `x6..x10` = FALSE, x1 = model$d >= 1, x4 = model$d >= 2)
  rows[[length(rows) + 1L]] <- data.frame(
    model = sub("  .*", "", name), rho = rho,
    t(setNames(sprintf("%.3f (%.3f)%s", rate, se, ifelse(active, "*", "")),
               names(tested))), check.names = FALSE)
}
plan(sequential)
cat("models (e ~ N(0, 1)):\n")
cat(paste0("  ", names(sdr_models), collapse = "\n"), "\n\n")
cat("rejection rate (standard error); * where the tested predictors are active (power),",
    "otherwise null (size):\n")
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("\n%.0f s elapsed\n", proc.time()[["elapsed"]] - start))
