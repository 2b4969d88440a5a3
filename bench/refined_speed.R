# Cost of the refined fit of sdr() over n: p = 20, k = 2 given, a
# two-index model, one process (sequential plan) at n = 1000, 5000, 10000,
# 20000, and at one n on a plan of W local workers (the starts are the
# tasks, so at most four of them work).  Elapsed seconds of sdr() with the
# kernel fit alone and with the refinement, and the refined fit's error
# ||P_B - P_Bhat||_F / sqrt(2k).
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/refined_speed.R [sizes] [workers] [n for workers]
#
# sizes is a comma-separated list (default 1000,5000,10000,20000); workers
# 0 skips the parallel point (default: availableCores() - 1, at most 14).
# The machine may be shared: the load average is printed with each row.

suppressPackageStartupMessages({
  library(quorvale)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(1000L, 5000L, 10000L, 20000L)
workers <- if (length(args) >= 2) as.integer(args[2]) else min(14L, parallelly::availableCores() - 1L)
parallel_n <- if (length(args) >= 3) as.integer(args[3]) else 10000L
p <- 20
basis <- cbind(c(1, 1, rep(0, p - 2)), c(0, 0, 1, -1, rep(0, p - 4))) / sqrt(2)

model <- function(n, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  u <- X %*% basis
  list(X = X, y = u[, 1] / (0.5 + (u[, 2] + 1.5)^2) + 0.2 * rnorm(n))
}
distance <- function(A) {
  qa <- qr.Q(qr(A))
  qb <- qr.Q(qr(basis))
  sqrt(sum((tcrossprod(qa) - tcrossprod(qb))^2) / (2 * ncol(basis)))
}
load_now <- function() strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1]][1]
timed <- function(n, label) {
  m <- model(n, n)
  kernel <- system.time(fk <- sdr(x = m$X, y = m$y, dimension = 2, method = "kernel"))[["elapsed"]]
  refined <- system.time(fr <- sdr(x = m$X, y = m$y, dimension = 2, method = "refined"))[["elapsed"]]
  data.frame(plan = label, n = n, kernel_s = kernel, refined_s = refined,
             kernel_error = distance(coef(fk)), refined_error = distance(coef(fr)),
             iterations = sum(fr$refinement$iterations), load = load_now())
}

cat(sprintf("p = %d, k = 2, BLAS threads %s, %s\n", p, Sys.getenv("OPENBLAS_NUM_THREADS", "unset"),
            sessionInfo()$BLAS))
plan(sequential)
rows <- lapply(sizes, function(n) {
  row <- timed(n, "sequential")
  print(row, row.names = FALSE)
  row
})
if (workers > 1L) {
  plan(multisession, workers = workers)
  invisible(future.apply::future_lapply(seq_len(workers), function(i) i))  # start the workers
  rows[[length(rows) + 1L]] <- timed(parallel_n, sprintf("multisession, %d workers", workers))
  plan(sequential)
}
options(width = 150)
cat("\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
