# Accuracy of sdr() against what users pick instead: sliced inverse
# regression (SIR) and sliced average variance estimation (SAVE), written
# here from their textbook definitions, on a table of models with p = 10,
# n = 400 and independent or AR(0.5)-correlated Gaussian predictors.  Every
# method is given the true number of directions; the score is the mean over
# the replicates of ||P_hat - P||_F between the projections onto the
# estimated and the true subspaces (0 is exact; sqrt(2 d) is orthogonal).
#
#   R_LIBS=$PWD/lib Rscript bench/accuracy.R [replicates] [B]
#
# sdr uses the default precisions; "sdr tuned" chooses them with tune = TRUE
# and B bootstrap replicates.  A second table gives sdr at theta = c/p for
# other multiples c (theta_y at its default), on the same replicates.
#
# One run (100 replicates, B = 30, four workers, 4 minutes):
#              model rho d   SIR  SAVE   sdr sdr tuned sdr - best tuned - best
#           monotone 0.0 1 0.122 0.174 0.148     0.120    0.02584     -0.00177
#           monotone 0.5 1 0.192 0.272 0.234     0.190    0.04149     -0.00279
#               even 0.0 1 1.310 0.221 0.222     0.183    0.00133     -0.03852
#               even 0.5 1 1.346 0.343 0.339     0.291   -0.00437     -0.05260
#           rational 0.0 2 0.351 1.167 0.386     0.361    0.03511      0.01055
#           rational 0.5 2 0.376 1.216 0.407     0.392    0.03062      0.01583
#    heteroscedastic 0.0 2 1.348 1.026 0.845     0.943   -0.18052     -0.08262
#    heteroscedastic 0.5 2 1.338 1.135 0.839     0.923   -0.29614     -0.21184
#
#              model rho best_other c=1/16 c=1/8 c=1/4 c=1/2   c=1   c=2   c=4   c=8
#           monotone 0.0      0.122  0.152 0.151 0.150 0.148 0.148 0.151 0.162 0.201
#           monotone 0.5      0.192  0.238 0.237 0.236 0.234 0.234 0.239 0.254 0.306
#               even 0.0      0.221  1.063 0.865 0.529 0.307 0.222 0.194 0.193 0.242
#               even 0.5      0.343  1.222 1.042 0.711 0.450 0.339 0.304 0.311 0.390
#           rational 0.0      0.351  0.355 0.356 0.359 0.367 0.386 0.428 0.517 0.794
#           rational 0.5      0.376  0.386 0.386 0.388 0.393 0.407 0.439 0.513 0.786
#    heteroscedastic 0.0      1.026  1.267 1.241 1.181 1.040 0.845 0.811 1.018 1.240
#    heteroscedastic 0.5      1.135  1.265 1.232 1.147 1.021 0.839 0.800 0.978 1.224
#
# Why theta = 1/p: on the whitened cloud |z_i - z_j|^2 has mean 2p, so
# theta = 1/p gives a typical pair a kernel factor of exp(-1) whatever p;
# along one direction the kernel then has a width of sqrt(p) standard
# deviations, wide enough that M is driven by the low moments of y given
# the index.  The best c depends on the link, not on n and p: the monotone
# and rational links want a wider kernel (c <= 1), the even and
# heteroscedastic links a narrower one (c = 2 to 4), and c = 1 is the only
# multiple that keeps sdr within 0.05 of the better of SIR and SAVE on every
# row (c = 1/2 is 0.09 behind on the even link, c = 2 0.08 behind on the
# rational one).  At a fixed n and p a rule of n and p is one such c, so
# none does better.  On the rational model no precision beats SIR: the
# widest kernel comes to 0.004 and 0.010 of it, and tune = TRUE, which
# picks theta = 1/(4p) there, to 0.011 and 0.016 (it picked it in 29 of
# 30 replicates of a shorter run, which was also the best single point of
# its grid in hindsight).  On the heteroscedastic model tuning does worse
# than the default (0.943 against 0.845): the bootstrap variability is a
# poor guide where every fit is far from the truth.

source("bench/sdr_setup.R")
sizes <- sizes_from_args(100, 30)
replicates <- sizes$replicates
B <- sizes$B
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

distance <- function(A, basis) {
  proj <- function(U) tcrossprod(qr.Q(qr(U)))
  norm(proj(A) - proj(basis), "F")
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
  Sigma <- rho^abs(outer(seq_len(p), seq_len(p), "-"))
  X <- matrix(rnorm(n * p), n, p) %*% chol(Sigma)
  indices <- cbind(b1 / sqrt(drop(b1 %*% Sigma %*% b1)), b2 / sqrt(drop(b2 %*% Sigma %*% b2)))
  y <- model$f(X %*% indices, rnorm(n))
  basis <- cbind(b1, b2)[, seq_len(model$d), drop = FALSE]
  c(SIR = distance(sir(X, y, model$d), basis),
    SAVE = distance(save_dr(X, y, model$d), basis),
    sdr = distance(coef(sdr(x = X, y = y, dimension = model$d)), basis),
    `sdr tuned` = distance(coef(sdr(x = X, y = y, dimension = model$d, tune = TRUE, B = B,
                                     seed = r)), basis),
    sweep = vapply(sweep_factors, function(f)
      distance(coef(sdr(x = X, y = y, dimension = model$d, theta = f / p)), basis), 0))
}

cat(sprintf("mean ||P_hat - P||_F over %d replicates: p = %d, n = %d, %d slices, B = %d for tuning, %d workers\n",
            replicates, p, n, slices, B, workers))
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
    t(means[c("SIR", "SAVE", "sdr", "sdr tuned")]),
    `sdr - best` = means[["sdr"]] - best_other,
    `tuned - best` = means[["sdr tuned"]] - best_other, check.names = FALSE)
}
plan(sequential)
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
options(width = 150)
cat("\nsdr at theta = c / p for c below (theta_y = 1/var(y)); best_other = the better of SIR and SAVE:\n")
print(do.call(rbind, sweeps), row.names = FALSE, digits = 3)
