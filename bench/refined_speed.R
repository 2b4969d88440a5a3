# Cost of the refined fit of sdr() at p = 20 with the dimension given: the
# two-index rational model (k = 2) and the four-index interaction (k = 4),
# in one process (sequential plan), and at one size on a plan of W local
# workers.  Elapsed seconds of sdr() with the kernel fit alone and with the
# refinement, the refined fit's error ||P_B - P_Bhat||_F / sqrt(2k), how
# many candidates were cross-fitted and which was chosen.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/refined_speed.R [cases] [workers] [case for workers]
#
# cases is a comma-separated list of n:k (default 2000:2,400:4,10000:2);
# workers 0 skips the parallel point (default: availableCores() - 1, at
# most 14), run at the last case unless one is given.  Run it on the
# reference BLAS and on OpenBLAS (R_LD_LIBRARY_PATH, see
# bench/blas_threads.R); the fit's doubles are the same on both.  The
# machine may be shared: the load average is printed with each row.
#
# Bars (one core): 2000:2 in 1 s, 400:4 in 3 s, 10000:2 in 5 s.
#
# One run each way, one core, OPENBLAS_NUM_THREADS=1, on the shared 15-core
# machine at load 10.5-11.6 (seconds of sdr(); the same errors, to the
# digits, on both BLAS):
#                       kernel  refined, OpenBLAS  refined, reference BLAS  error kernel / refined
#   n =  2000, k = 2     0.03        1.27                 2.71                  0.104 / 0.067
#   n =   400, k = 4     0.01        4.93                11.41                  0.555 / 0.175
#   n = 10000, k = 2     0.24        2.87                 6.38                  0.063 / 0.024
# (Before: 21.4, 53 and 56.7 s on OpenBLAS, every product in R's own
# arithmetic and every candidate refined on all rows.)  At n = 400, k = 4
# the search of the candidates is 3.8 s of 5.2: its stages on the four
# starts drift along a flat valley of the local fits to their 10 steps.
# On 8 multisession workers (OpenBLAS, load 10.7) n = 10000, k = 2 took
# 3.46 s against 2.97 s in one process: the search and the polish are one
# task each (their paths share ends), only the folds spread over workers.

suppressPackageStartupMessages({
  library(quorvale)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
parse_cases <- function(text) lapply(strsplit(strsplit(text, ",")[[1]], ":"), as.integer)
cases <- parse_cases(if (length(args) >= 1) args[1] else "2000:2,400:4,10000:2")
workers <- if (length(args) >= 2) as.integer(args[2]) else min(14L, parallelly::availableCores() - 1L)
parallel_case <- if (length(args) >= 3) parse_cases(args[3])[[1]] else cases[[length(cases)]]
p <- 20
unit <- function(v) v / sqrt(sum(v^2))

model <- function(n, k, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  if (k == 2) {
    basis <- cbind(unit(c(1, 1, rep(0, p - 2))), unit(c(0, 0, 1, -1, rep(0, p - 4))))
    u <- X %*% basis
    y <- u[, 1] / (0.5 + (u[, 2] + 1.5)^2) + 0.2 * rnorm(n)
  } else {
    basis <- diag(p)[, seq_len(k)]
    u <- X %*% basis
    y <- rowSums(u[, seq(1, k, 2), drop = FALSE] * u[, seq(2, k, 2), drop = FALSE]) + 0.5 * rnorm(n)
  }
  list(X = X, y = y, basis = basis)
}
distance <- function(A, basis) {
  qa <- qr.Q(qr(A))
  qb <- qr.Q(qr(basis))
  sqrt(sum((tcrossprod(qa) - tcrossprod(qb))^2) / (2 * ncol(basis)))
}
load_now <- function() strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1]][1]
timed <- function(case, label) {
  n <- case[1]
  k <- case[2]
  m <- model(n, k, n + k)
  kernel <- system.time(fk <- sdr(x = m$X, y = m$y, dimension = k, method = "kernel"))[["elapsed"]]
  refined <- system.time(fr <- sdr(x = m$X, y = m$y, dimension = k, method = "refined"))[["elapsed"]]
  table <- fr$refinement
  data.frame(plan = label, n = n, k = k, kernel_s = kernel, refined_s = refined,
             kernel_error = distance(coef(fk), m$basis), refined_error = distance(coef(fr), m$basis),
             scored = sum(!is.na(table$score)),
             chosen = paste(table$start[table$chosen], table$stage[table$chosen]), load = load_now())
}

cat(sprintf("p = %d, BLAS threads %s, %s\n", p, Sys.getenv("OPENBLAS_NUM_THREADS", "unset"),
            extSoftVersion()[["BLAS"]]))
plan(sequential)
rows <- lapply(cases, function(case) {
  row <- timed(case, "sequential")
  print(row, row.names = FALSE)
  row
})
if (workers > 1L) {
  plan(multisession, workers = workers)
  invisible(future.apply::future_lapply(seq_len(workers), function(i) i))  # start the workers
  rows[[length(rows) + 1L]] <- timed(parallel_case, sprintf("multisession, %d workers", workers))
  plan(sequential)
}
options(width = 150)
cat("\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
