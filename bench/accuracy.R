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
# and B bootstrap replicates.
#
# One run (100 replicates, B = 30):
#              model rho d   SIR  SAVE   sdr sdr tuned sdr - best tuned - best
#           monotone 0.0 1 0.122 0.174 0.148     0.120    0.02584     -0.00177
#           monotone 0.5 1 0.192 0.272 0.234     0.190    0.04149     -0.00279
#               even 0.0 1 1.310 0.221 0.222     0.183    0.00133     -0.03852
#               even 0.5 1 1.346 0.343 0.339     0.291   -0.00437     -0.05260
#           rational 0.0 2 0.351 1.167 0.386     0.361    0.03511      0.01055
#           rational 0.5 2 0.376 1.216 0.407     0.392    0.03062      0.01583
#    heteroscedastic 0.0 2 1.348 1.026 0.845     0.943   -0.18052     -0.08262
#    heteroscedastic 0.5 2 1.338 1.135 0.839     0.923   -0.29614     -0.21184

suppressPackageStartupMessages({
  library(quorvale)
  library(future.apply)
})
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1) as.integer(args[1]) else 100L
B <- if (length(args) >= 2) as.integer(args[2]) else 30L
workers <- min(4L, parallelly::availableCores())
if (workers > 1L) plan(multisession, workers = workers) else plan(sequential)

n <- 400
p <- 10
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

unit <- function(v) v / sqrt(sum(v^2))
b1 <- unit(c(1, 1, 0, 0, 0, 0, 0, 0, 0, 0))
b2 <- unit(c(0, 0, 0, 1, -1, 0, 0, 0, 0, 0))
models <- list(
  "monotone  y = b1'x + 0.5 e" =
    list(d = 1, f = function(u, e) u[, 1] + 0.5 * e),
  "even  y = (b1'x)^2 + 0.2 e" =
    list(d = 1, f = function(u, e) u[, 1]^2 + 0.2 * e),
  "rational  y = b1'x / (0.5 + (b2'x + 1.5)^2) + 0.2 e" =
    list(d = 2, f = function(u, e) u[, 1] / (0.5 + (u[, 2] + 1.5)^2) + 0.2 * e),
  "heteroscedastic  y = b1'x + (0.5 + 0.5 (b2'x)^2) e" =
    list(d = 2, f = function(u, e) u[, 1] + (0.5 + 0.5 * u[, 2]^2) * e))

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
                                     seed = r)), basis))
}

cat(sprintf("mean ||P_hat - P||_F over %d replicates: p = %d, n = %d, %d slices, B = %d for tuning, %d workers\n",
            replicates, p, n, slices, B, workers))
cat("models (b1 ~ e1 + e2, b2 ~ e4 - e5, each scaled so that var(b'x) = 1; e ~ N(0, 1)):\n")
cat(paste0("  ", names(models), collapse = "\n"), "\n\n")
rows <- list()
for (name in names(models)) for (rho in c(0, 0.5)) {
  res <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, model = models[[name]],
                                      rho = rho, future.seed = 7L, future.packages = "quorvale"))
  means <- colMeans(res)
  best_other <- min(means[c("SIR", "SAVE")])
  rows[[length(rows) + 1L]] <- data.frame(
    model = sub("  .*", "", name), rho = rho, d = models[[name]]$d, t(means),
    `sdr - best` = means[["sdr"]] - best_other,
    `tuned - best` = means[["sdr tuned"]] - best_other, check.names = FALSE)
}
plan(sequential)
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
