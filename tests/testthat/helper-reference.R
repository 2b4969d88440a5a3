# Plain-R references shared by the tests and the benchmarks (bench/ sources
# this file from the repository root).

# Transcriptions of the kernel formulas in plain R arithmetic (IEEE double,
# the C library's exp).  Squared distances are summed coordinate by
# coordinate, left to right: rowSums() and sum() would accumulate in long
# double and round differently.
squared_distances_ref <- function(X) {
  r <- matrix(0, nrow(X), nrow(X))
  for (k in seq_len(ncol(X))) r <- r + outer(X[, k], X[, k], "-")^2
  r
}

Afm_ref <- function(X, y, theta) {
  A <- exp((theta * -0.5) * squared_distances_ref(X)) * outer(y, y)
  diag(A) <- y * y
  A
}

Afc_ref <- function(X, y, theta, theta_y) {
  dy <- outer(y, y, "-")
  A <- exp((theta * squared_distances_ref(X) + (theta_y * dy) * dy) * -0.5)
  diag(A) <- 1
  A
}

# Calls an entry point through .C as R does, returning .C's list.
call_c <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "quorvale")

random_cloud <- function(n, d, seed = n * 100 + d) {
  set.seed(seed)
  list(X = matrix(rnorm(n * d, sd = 1.5), n, d), y = rnorm(n))
}

# The plain-R closed form of the reduction, for a symmetric A.
reduction_closed_form <- function(X, A, theta, s = 1, identity_term = FALSE) {
  alpha <- theta * theta + (theta + 1) * (theta + 1)
  beta <- 2 * theta * (theta + 1)
  n <- nrow(X)
  M <- (alpha * crossprod(X, A %*% X) - beta * crossprod(X, colSums(A) * X)) * s / n^2
  if (identity_term) M <- M + diag(sum(A) * s * theta / n^2, ncol(X))
  M
}

# The reduction by its definition for any A: pair terms from the strict upper
# triangle, per-point weights from the full columns.  From |theta| = 2^500 the
# weights, about 2 theta^2, would pass the largest double: they are formed
# scaled by 2^-1000, and the per-point weights from the off-diagonal totals
# (alpha - beta = 1 does not survive the scaling).
reduction_by_definition <- function(X, A, theta, s = 1, identity_term = FALSE) {
  U <- A
  U[lower.tri(U, diag = TRUE)] <- 0
  n <- nrow(X)
  if (is.finite(theta) && abs(theta) >= 2^500) {
    t <- theta * 2^-500
    alpha <- t^2 + (t + 2^-500)^2
    beta <- 2 * t * (t + 2^-500)
    g <- diag(A) * 2^-1000 - (colSums(A) - diag(A)) * beta
    unscale <- 2^1000
  } else {
    alpha <- theta^2 + (theta + 1)^2
    beta <- 2 * theta * (theta + 1)
    g <- diag(A) * alpha - colSums(A) * beta
    unscale <- 1
  }
  M <- (alpha * crossprod(X, (U + t(U)) %*% X) + crossprod(X, g * X)) * s / n^2 * unscale
  if (identity_term) M <- M + diag(sum(A) * s * theta / n^2, ncol(X))
  M
}

# ||P - Q||_F between the projections onto the column spaces of U and V: how
# far an estimated set of directions is from the true one (test-sdr.R and the
# statistics benchmarks of sdr()).
subspace_distance <- function(U, V) {
  proj <- function(A) { Q <- qr.Q(qr(A)); tcrossprod(Q) }
  norm(proj(U) - proj(V), "F")
}
