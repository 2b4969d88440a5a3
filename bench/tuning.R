# The precisions chosen by sdr(tune = TRUE) against the default rule
# (theta = 1/p on the whitened predictors, theta_y = 1/var of the normal
# scores of y) on models where the default kernel is too wide: periodic
# links, with AR(rho) correlated predictors, p = 10, n = 400.  The
# dimension is given; the score is the mean over the replicates of
# ||P_hat - P||_F to the true subspace.  "best fixed" is the best single
# point of the tuning grid in hindsight (the same point for every
# replicate), for reference; the chosen precisions are given as medians
# over the replicates, relative to the default.
#
# One run (50 replicates, four workers, 1 minute):
#        model rho default tuned best fixed chosen theta*p theta_y*var(s)
#         sine 0.5   0.941 0.398      0.413              8              2
#         sine 0.7   1.172 0.567      0.579              8              2
#       cosine 0.5   1.072 0.369      0.380              8              2
#       cosine 0.7   1.259 0.567      0.583              8              2
#    two-index 0.5   0.615 0.495      0.512              4              1
#    two-index 0.7   0.871 0.699      0.730              4              2
#
# The choice varies with the replicate, so tuning does better than any
# single point of the grid.  Scored instead by the bootstrap variability
# of the subspace (B = 50, the raw response, theta over 1/4 ... 8 times
# the default), it came to 0.552, 0.787, 0.401, 0.681, 0.579 and 0.831
# on these rows, behind the best fixed point on every one.
#
#   R_LIBS=$PWD/lib Rscript bench/tuning.R [replicates]
#
# At large n the score averages the leave-one-out errors of 4096 rows drawn
# at random (each predicted from all the others) in place of all n:
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/tuning.R large [replicates]
#
# times tune = TRUE at n = 20000, p = 5 (the dimension given, one index,
# sequential), then compares, replicate by replicate on BENCH_WORKERS
# workers, the subspace error of the fit tuned on the sample of rows with
# the one tuned on all of them (paired difference and its standard error),
# on a periodic and an even link with AR(0.5) predictors.

source("bench/sdr_setup.R")
if (identical(commandArgs(trailingOnly = TRUE)[1], "large")) {
  args <- commandArgs(trailingOnly = TRUE)
  replicates <- if (length(args) >= 2) as.integer(args[2]) else 10L
  n <- 20000
  p5 <- 5
  beta <- c(1, 1, 0, 0, 0) / sqrt(2)
  links <- list("sine  y = sin(2 b'x) + 0.2 e" = function(u) sin(2 * u) + 0.2 * rnorm(length(u)),
                "even  y = (b'x)^2 + 0.5 e" = function(u) u^2 + 0.5 * rnorm(length(u)))
  data_of <- function(r, link) {
    set.seed(r)
    X <- matrix(rnorm(n * p5), n, p5) %*% chol(0.5^abs(outer(1:p5, 1:p5, "-")))
    list(X = X, y = link(drop(X %*% beta)))
  }
  load <- function() paste(readLines("/proc/loadavg"), collapse = "")
  plan(sequential)
  d <- data_of(1, links[[1]])
  t <- system.time(fit <- sdr(method = "kernel", x = d$X, y = d$y, dimension = 1, tune = TRUE,
                              seed = 1))[["elapsed"]]
  cat(sprintf(paste0("tune = TRUE, n = %d, p = %d, dimension 1, sequential (BLAS %s): %.1f s, ",
                     "%d points scored; load average %s\n"),
              n, p5, basename(extSoftVersion()[["BLAS"]]), t, nrow(fit$tuning), load()))
  one <- function(r, link) {
    d <- data_of(r, link)
    error <- function(fit) subspace_distance(coef(fit), matrix(beta))
    sampled <- sdr(method = "kernel", x = d$X, y = d$y, dimension = 1, tune = TRUE, seed = r)
    ns <- asNamespace("quorvale")
    unlockBinding("tuning_all_rows", ns)
    assign("tuning_all_rows", .Machine$integer.max, ns)
    on.exit(assign("tuning_all_rows", 10000L, ns))
    all_rows <- sdr(method = "kernel", x = d$X, y = d$y, dimension = 1, tune = TRUE, seed = r)
    c(sampled = error(sampled), all = error(all_rows),
      default = error(sdr(method = "kernel", x = d$X, y = d$y, dimension = 1)),
      same = sampled$theta == all_rows$theta && identical(sampled$theta_y, all_rows$theta_y))
  }
  if (workers > 1L) plan(multisession, workers = workers)
  for (name in names(links)) {
    t <- system.time(res <- do.call(rbind, future_lapply(seq_len(replicates), one,
                                                         link = links[[name]],
                                                         future.seed = 3L,
                                                         future.packages = "quorvale")))
    excess <- res[, "sampled"] - res[, "all"]
    cat(sprintf(paste0("%-28s %d replicates: error tuned on 4096 rows %.4f, on all rows %.4f, ",
                       "paired excess %.4f (SE %.4f); default precisions %.4f; the same point ",
                       "chosen in %d; %.0f s on %d workers, load average %s\n"),
                name, replicates, mean(res[, "sampled"]), mean(res[, "all"]), mean(excess),
                sd(excess) / sqrt(replicates), mean(res[, "default"]), sum(res[, "same"]),
                t[["elapsed"]], workers, load()))
  }
  quit(save = "no")
}
replicates <- sizes_from_args(50, NA)$replicates
models <- list(
  "sine  y = sin(2 b1'x) + 0.2 e" = list(d = 1, f = function(u, e) sin(2 * u[, 1]) + 0.2 * e),
  "cosine  y = cos(2 b1'x) + 0.2 e" = list(d = 1, f = function(u, e) cos(2 * u[, 1]) + 0.2 * e),
  "two-index  y = sin(1.5 b1'x) + cos(1.5 b2'x) + 0.2 e" =
    list(d = 2, f = function(u, e) sin(1.5 * u[, 1]) + cos(1.5 * u[, 2]) + 0.2 * e))

one_replicate <- function(r, model, rho) {
  X <- ar_predictors(rho)
  y <- model$f(X %*% cbind(b1, b2), rnorm(n))
  basis <- cbind(b1, b2)[, seq_len(model$d), drop = FALSE]
  tuned <- sdr(method = "kernel", x = X, y = y, dimension = model$d, tune = TRUE)
  grid <- tuned$tuning
  on_grid <- vapply(seq_len(nrow(grid)), function(g)
    subspace_distance(coef(sdr(method = "kernel", x = X, y = y, dimension = model$d, theta = grid$theta[g],
                      theta_y = grid$theta_y[g])), basis), 0)
  s2 <- var(tuned$kernel_y)
  default <- on_grid[grid$theta == 1 / p & abs(grid$theta_y * s2 - 1) < 1e-12]
  c(default = default, tuned = subspace_distance(coef(tuned), basis), on_grid = on_grid,
    theta_ratio = tuned$theta * p, theta_y_ratio = tuned$theta_y * s2)
}

cat(sprintf("mean ||P_hat - P||_F over %d replicates: p = %d, n = %d, %d workers\n",
            replicates, p, n, workers))
cat("grid: theta = (1/p) x 2^(-4:3), theta_y = (1/var(s)) x 2^(-2:1), s the normal scores of y\n")
cat("models (b1 = (e1 + e2)/sqrt(2), b2 = (e4 - e5)/sqrt(2), e ~ N(0, 1)):\n")
cat(paste0("  ", names(models), collapse = "\n"), "\n\n")
rows <- list()
for (name in names(models)) for (rho in c(0.5, 0.7)) {
  res <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, model = models[[name]],
                                      rho = rho, future.seed = 11L, future.packages = "quorvale"))
  means <- colMeans(res)
  grid_means <- means[grepl("^on_grid", names(means))]
  rows[[length(rows) + 1L]] <- data.frame(
    model = sub("  .*", "", name), rho = rho, default = means[["default"]],
    tuned = means[["tuned"]], `best fixed` = min(grid_means),
    `chosen theta*p` = median(res[, "theta_ratio"]),
    `theta_y*var(s)` = median(res[, "theta_y_ratio"]), check.names = FALSE)
}
plan(sequential)
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
