# The refinement on a subsample of the rows (refine_rows of sdr_control())
# against the refinement on all of them: p = 10, k = 2 given, two models
# (a periodic two-index model and the rational two-index model of
# bench/refined_speed.R), at n = 20000 with the local regressions on all
# rows and on 10000 and 5000 evenly spaced ones.  For each: the error
# ||P_B - P_Bhat||_F / sqrt(2k) (mean and its standard error over the
# replicates), its distance from the full refinement, and the elapsed
# seconds of the refinement (sdr() less the kernel fit).  With "n" and a
# size (e.g. 1e6) and a model it times one kernel fit and the refined fits
# with refine_rows = 1e5 and "auto" (half the rows) at that n.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/refine_rows.R [replicates] [workers]
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/refine_rows.R n 1e6 [periodic|rational] [rows,rows,...] [draw]

suppressPackageStartupMessages({
  library(quorvale)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
p <- 10
basis <- cbind(c(1, 1, rep(0, p - 2)), c(0, 0, 1, -1, rep(0, p - 4))) / sqrt(2)
models <- list(
  periodic = function(u) sin(2 * u[, 1]) + u[, 2]^2 / 2,
  rational = function(u) u[, 1] / (0.5 + (u[, 2] + 1.5)^2))
draw <- function(n, seed, model) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  list(X = X, y = models[[model]](X %*% basis) + 0.2 * rnorm(n))
}
projector <- function(B) tcrossprod(qr.Q(qr(B)))
distance <- function(A, B) norm(projector(A) - projector(B), "F") / 2

if (length(args) >= 1 && args[1] == "n") {
  n <- as.numeric(args[2])
  model <- if (length(args) >= 3) args[3] else "periodic"
  seed <- if (length(args) >= 5) as.integer(args[5]) else 1L
  d <- draw(n, seed, model)
  kernel_time <- system.time(kernel <- sdr(x = d$X, y = d$y, dimension = 2, seed = 1,
                                           method = "kernel"))[["elapsed"]]
  cat(sprintf("%s, n = %g, draw %d: kernel fit %.1f s, error %.4f\n", model, n, seed,
              kernel_time, distance(coef(kernel), basis)))
  for (rows in if (length(args) >= 4) as.list(strsplit(args[4], ",")[[1]]) else list(1e5, "auto")) {
    if (rows != "auto") rows <- as.numeric(rows)
    time <- system.time(refined <- sdr(x = d$X, y = d$y, dimension = 2, seed = 1,
                                       method = "refined", refine_rows = rows))[["elapsed"]]
    cat(sprintf("  refine_rows = %s: refined fit %.1f s (the refinement %.1f s), error %.4f\n",
                format(rows), time, time - kernel_time, distance(coef(refined), basis)))
  }
  quit(save = "no")
}

replicates <- if (length(args) >= 1) as.integer(args[1]) else 12L
workers <- if (length(args) >= 2) as.integer(args[2]) else 4L
plan(multisession, workers = workers)
n <- 20000
rows <- list(all = NULL, `10000` = 10000, `5000` = 5000)
tasks <- expand.grid(seed = seq_len(replicates), model = names(models), stringsAsFactors = FALSE)
results <- future.apply::future_lapply(seq_len(nrow(tasks)), function(i) {
  d <- draw(n, tasks$seed[i], tasks$model[i])
  kernel_time <- system.time(kernel <- sdr(x = d$X, y = d$y, dimension = 2, seed = 1,
                                           method = "kernel"))[["elapsed"]]
  fits <- lapply(rows, function(r) {
    time <- system.time(f <- sdr(x = d$X, y = d$y, dimension = 2, seed = 1, method = "refined",
                                 refine_rows = r))[["elapsed"]]
    list(B = coef(f), seconds = time - kernel_time)
  })
  data.frame(model = tasks$model[i], seed = tasks$seed[i],
             rows = c("kernel fit", names(rows)),
             error = c(distance(coef(kernel), basis),
                       vapply(fits, function(f) distance(f$B, basis), 0)),
             from_all = c(distance(coef(kernel), fits$all$B),
                          vapply(fits, function(f) distance(f$B, fits$all$B), 0)),
             seconds = c(kernel_time, vapply(fits, `[[`, 0, "seconds")))
}, future.seed = TRUE)
results <- do.call(rbind, results)
se <- function(x) sd(x) / sqrt(length(x))
summary <- do.call(rbind, lapply(split(results, list(results$model, results$rows), drop = TRUE),
  function(r) data.frame(model = r$model[1], rows = r$rows[1], replicates = nrow(r),
                         error = mean(r$error), error_se = se(r$error),
                         from_all = mean(r$from_all), from_all_se = se(r$from_all),
                         seconds = mean(r$seconds))))
summary <- summary[order(summary$model, match(summary$rows, c("kernel fit", names(rows)))), ]
cat(sprintf("n = %d, p = %d, k = 2, %d replicates, %d workers (OPENBLAS_NUM_THREADS=%s)\n", n, p,
            replicates, workers, Sys.getenv("OPENBLAS_NUM_THREADS")))
print(summary, row.names = FALSE, digits = 3)
