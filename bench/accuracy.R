# Accuracy of sdr() against what users pick instead: sliced inverse
# regression (SIR) and sliced average variance estimation (SAVE), written
# here from their textbook definitions, on a table of models with p = 10,
# n = 400 and independent or AR(0.5)-correlated Gaussian predictors.  Every
# method is given the true number of directions; the score is the mean over
# the replicates of ||P_hat - P||_F between the projections onto the
# estimated and the true subspaces (0 is exact; sqrt(2 d) is orthogonal).
#
#   R_LIBS=$PWD/lib Rscript bench/accuracy.R [replicates]
#
# sdr is the kernel fit (method = "kernel") at the default precisions;
# "sdr tuned" chooses them with tune = TRUE; "refined" is the default fit,
# refined by local-linear smoothing (with its standard error of the
# difference to the kernel fit, paired over the replicates).  A second table gives sdr at theta = c/p for other multiples
# c (theta_y at its default), on the same replicates.
#
# One run (100 replicates, four workers, 2 minutes):
#              model rho d   SIR  SAVE   sdr sdr tuned sdr - best tuned - best
#           monotone 0.0 1 0.122 0.174 0.148     0.122     0.0259     -0.00022
#           monotone 0.5 1 0.192 0.272 0.234     0.191     0.0410     -0.00156
#               even 0.0 1 1.310 0.221 0.196     0.138    -0.0249     -0.08332
#               even 0.5 1 1.346 0.343 0.302     0.216    -0.0417     -0.12775
#           rational 0.0 2 0.351 1.167 0.371     0.335     0.0199     -0.01532
#           rational 0.5 2 0.376 1.216 0.398     0.362     0.0220     -0.01407
#    heteroscedastic 0.0 2 1.348 1.026 0.890     0.904    -0.1357     -0.12212
#    heteroscedastic 0.5 2 1.338 1.135 0.871     0.897    -0.2638     -0.23768
#
#              model rho best_other c=1/16 c=1/8 c=1/4 c=1/2   c=1   c=2   c=4   c=8
#           monotone 0.0      0.122  0.151 0.150 0.149 0.148 0.148 0.152 0.163 0.200
#           monotone 0.5      0.192  0.237 0.236 0.235 0.233 0.234 0.239 0.255 0.306
#               even 0.0      0.221  1.201 1.026 0.662 0.307 0.196 0.160 0.157 0.185
#               even 0.5      0.343  1.323 1.217 0.828 0.458 0.302 0.247 0.245 0.292
#           rational 0.0      0.351  0.352 0.352 0.354 0.359 0.371 0.398 0.459 0.661
#           rational 0.5      0.376  0.383 0.383 0.384 0.388 0.398 0.421 0.473 0.658
#    heteroscedastic 0.0      1.026  1.294 1.274 1.226 1.100 0.890 0.815 0.984 1.213
#    heteroscedastic 0.5      1.135  1.293 1.270 1.196 1.074 0.871 0.794 0.947 1.197
#
# Why theta = 1/p: on the whitened cloud |z_i - z_j|^2 has mean 2p, so
# theta = 1/p gives a typical pair a kernel factor of exp(-1) whatever p;
# along one direction the kernel then has a width of sqrt(p) standard
# deviations, wide enough that M is driven by the low moments of y given
# the index.  The best c depends on the link, not on n and p: the monotone
# and rational links want a wider kernel (c <= 1), the even and
# heteroscedastic links a narrower one (c = 2 to 4), and c = 1 is the only
# multiple that keeps sdr within 0.05 of the better of SIR and SAVE on every
# row.  At a fixed n and p a rule of n and p is one such c, so none does
# better; no fixed precision beats SIR on the rational model (the widest
# kernel comes to 0.001 and 0.007 of it).
#
# The response enters the y-kernel through its normal scores.  With the
# raw values (and theta_y = 1/var(y)) the default came to 0.386 and 0.407
# on the rational model, 0.222 and 0.339 on the even one, and 0.845 and
# 0.839 on the heteroscedastic one (the same replicates): the scores gain
# on the skewed, heavy-tailed responses of the rational and even links and
# lose 0.03 to 0.05 where the tails of y carry the variance of a
# heteroscedastic error, still 0.14 and 0.26 ahead of SAVE.
#
# tune = TRUE picks the grid point whose first d sufficient predictors give
# the smallest leave-one-out Brier score of a kernel smoother of the
# conditional distribution function of y.  It is the one setting that
# beats SIR on the rational model, by 0.015 and 0.014, and it is level with
# SIR on the monotone one.  With the earlier criterion (the bootstrap
# variability of the subspace, on the raw response, grid 1/4 ... 8 for c)
# it came to 0.361 and 0.392 on the rational model, and on the
# heteroscedastic one to 0.943 and 0.923, worse than its default (a
# stable subspace need not be a right one); the predictive score is within
# 0.014 and 0.026 of the default there.

source("bench/sdr_setup.R")
replicates <- sizes_from_args(100, NA)$replicates
slices <- 10

# Centred predictors whitened by the inverse square root of their covariance.
whiten <- function(X) {
  e <- eigen(cov(X), symmetric = TRUE)
  root_inv <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
  list(Z = sweep(X, 2, colMeans(X)) %*% root_inv, root_inv = root_inv)
}
# Slices of about equal size along the order of y.
slice_of <- function(y, h) ceiling(rank(y, ties.method = "first") * h / length(y))

# SIR (Li, 1991): the covariance of the slice means of Z,
# sum_h p_h m_h m_h'; directions root_inv %*% its leading eigenvectors.
sir <- function(X, y, d) {
  w <- whiten(X)
  s <- slice_of(y, slices)
  M <- matrix(0, p, p)
  for (h in unique(s)) {
    m <- colMeans(w$Z[s == h, , drop = FALSE])
    M <- M + mean(s == h) * tcrossprod(m)
  }
  w$root_inv %*% eigen(M, symmetric = TRUE)$vectors[, seq_len(d), drop = FALSE]
}

# SAVE (Cook and Weisberg, 1991): sum_h p_h (I - V_h)^2, V_h the covariance
# of Z within slice h.
save_dr <- function(X, y, d) {
  w <- whiten(X)
  s <- slice_of(y, slices)
  M <- matrix(0, p, p)
  for (h in unique(s)) {
    D <- diag(p) - cov(w$Z[s == h, , drop = FALSE])
    M <- M + mean(s == h) * D %*% D
  }
  w$root_inv %*% eigen(M, symmetric = TRUE)$vectors[, seq_len(d), drop = FALSE]
}

models <- list(
  "monotone  y = b1'x + 0.5 e" =
    list(d = 1, f = function(u, e) u[, 1] + 0.5 * e),
  "even  y = (b1'x)^2 + 0.2 e" =
    list(d = 1, f = function(u, e) u[, 1]^2 + 0.2 * e),
  "rational  y = b1'x / (0.5 + (b2'x + 1.5)^2) + 0.2 e" =
    list(d = 2, f = function(u, e) u[, 1] / (0.5 + (u[, 2] + 1.5)^2) + 0.2 * e),
  "heteroscedastic  y = b1'x + (0.5 + 0.5 (b2'x)^2) e" =
    list(d = 2, f = function(u, e) u[, 1] + (0.5 + 0.5 * u[, 2]^2) * e))

# The default theta = 1/p against other multiples c/p (theta_y at its
# default): how far any rule of n and p alone could take the fit.
sweep_factors <- 2^(-4:3)
sweep_labels <- c("1/16", "1/8", "1/4", "1/2", "1", "2", "4", "8")

# The indices are scaled to unit variance under each correlation, so that
# the strength of the signal is the same with independent and correlated
# predictors and only the geometry changes.
one_replicate <- function(r, model, rho) {
  Sigma <- ar_cov(rho)
  X <- ar_predictors(rho)
  indices <- cbind(b1 / sqrt(drop(b1 %*% Sigma %*% b1)), b2 / sqrt(drop(b2 %*% Sigma %*% b2)))
  y <- model$f(X %*% indices, rnorm(n))
  basis <- cbind(b1, b2)[, seq_len(model$d), drop = FALSE]
  c(SIR = subspace_distance(sir(X, y, model$d), basis),
    SAVE = subspace_distance(save_dr(X, y, model$d), basis),
    sdr = subspace_distance(coef(sdr(x = X, y = y, dimension = model$d, method = "kernel")),
                            basis),
    `sdr tuned` =
      subspace_distance(coef(sdr(x = X, y = y, dimension = model$d, tune = TRUE,
                                 method = "kernel")), basis),
    refined = subspace_distance(coef(sdr(x = X, y = y, dimension = model$d, method = "refined")),
                                basis),
    sweep = vapply(sweep_factors, function(f)
      subspace_distance(coef(sdr(x = X, y = y, dimension = model$d, theta = f / p,
                                 method = "kernel")), basis), 0))
}

cat(sprintf("mean ||P_hat - P||_F over %d replicates: p = %d, n = %d, %d slices, %d workers\n",
            replicates, p, n, slices, workers))
cat("models (b1 ~ e1 + e2, b2 ~ e4 - e5, each scaled so that var(b'x) = 1; e ~ N(0, 1)):\n")
cat(paste0("  ", names(models), collapse = "\n"), "\n\n")
rows <- list()
sweeps <- list()
for (name in names(models)) for (rho in c(0, 0.5)) {
  res <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, model = models[[name]],
                                      rho = rho, future.seed = 7L, future.packages = "quorvale"))
  means <- colMeans(res)
  best_other <- min(means[c("SIR", "SAVE")])
  sweeps[[length(sweeps) + 1L]] <- data.frame(
    model = sub("  .*", "", name), rho = rho, best_other = best_other,
    t(setNames(means[grepl("^sweep", names(means))], paste0("c=", sweep_labels))), check.names = FALSE)
  rows[[length(rows) + 1L]] <- data.frame(
    model = sub("  .*", "", name), rho = rho, d = models[[name]]$d,
    t(means[c("SIR", "SAVE", "sdr", "sdr tuned", "refined")]),
    `sdr - best` = means[["sdr"]] - best_other,
    `tuned - best` = means[["sdr tuned"]] - best_other,
    `refined - sdr` = means[["refined"]] - means[["sdr"]],
    `(se)` = sd(res[, "refined"] - res[, "sdr"]) / sqrt(nrow(res)), check.names = FALSE)
}
plan(sequential)
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
options(width = 150)
cat("\nsdr at theta = c / p for c below (theta_y at its default); best_other = the better of SIR and SAVE:\n")
print(do.call(rbind, sweeps), row.names = FALSE, digits = 3)
