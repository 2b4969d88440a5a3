# What the response model costs at fit time: sdr(method = "kernel") with
# the dimension k given and its response model chosen (every candidate and
# blend scored over 5 folds, the choice refitted), less the same fit with
# the linear model alone (a least squares solve), at a few n and k.  The
# medians of `reps` paired runs.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/response_model_cost.R [reps]
#
# The model: p = 20 standard normal predictors,
# y = x1 / (0.5 + (x2 + 1.5)^2) + 0.2 noise (and + x3^2 / 4 + x4 / 2 for k = 4).
suppressPackageStartupMessages(library(quorvale))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 3L
cases <- data.frame(n = c(400, 2000, 10000), k = c(4, 2, 2))
for (i in seq_len(nrow(cases))) {
  n <- cases$n[i]; k <- cases$k[i]
  set.seed(i)
  X <- matrix(rnorm(n * 20), n)
  y <- X[, 1] / (0.5 + (X[, 2] + 1.5)^2) + 0.2 * rnorm(n)
  if (k == 4) y <- y + X[, 3]^2 / 4 + X[, 4] / 2
  fit <- function(smoother) system.time(sdr(x = X, y = y, method = "kernel", dimension = k,
                                             smoother = smoother))[[3]]
  total <- linear <- numeric(reps)
  for (r in seq_len(reps)) {
    total[r] <- fit("auto")
    linear[r] <- fit("linear")
  }
  cat(sprintf("n = %5d  k = %d  response model %6.2f s  whole fit %6.2f s\n", n, k,
              median(total - linear), median(total)))
}
