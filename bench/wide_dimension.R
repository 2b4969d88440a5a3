# The cost of the default fit when the dimension is estimated with many
# predictors: p = 100, n = 200, y = sin(x1) + x2 + noise, B replicates
# (default 100), one core.  The tests of each dimension run in order and
# stop at the first that does not reject, so the fit pays for the tests
# its answer reads.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/wide_dimension.R [B]
#
# Printed: the time, the dimension and the k whose tests ran, and the load.

suppressPackageStartupMessages(library(quorvale))
B <- as.integer(commandArgs(TRUE)[1])
if (is.na(B)) B <- 100L
set.seed(1)
n <- 200; p <- 100
X <- matrix(rnorm(n * p), n, p)
y <- sin(X[, 1]) + X[, 2] + 0.3 * rnorm(n)
time <- system.time(fit <- sdr(x = X, y = y, method = "kernel", B = B, seed = 1))[["elapsed"]]
load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]
cat(sprintf("B = %d: %.1f s, dimension %d, tests of k = %s, load %s\n", B, time, fit$dimension,
            paste(fit$dimension_tests$k, collapse = ","), paste(load, collapse = " ")))
