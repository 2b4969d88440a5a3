# The bootstrap of the estimated subspaces, and what sdr() reads from it: the
# ladle estimate of the number of directions.

# Largest number of directions the ladle weighs: all but one for a few
# predictors, p / log p beyond.
ladle_kmax <- function(p) if (p <= 1L) 0L else as.integer(min(p - 1, floor(p / log(p))))

# B replicates at the precisions theta and theta_y, each a p x kmax matrix
# with orthonormal columns: the leading subspaces of the resample, nested
# (the first k columns span the first k directions), in the coordinates of Z.
# With permute = TRUE each replicate also draws a permutation of the rows
# (after its resample, so that the resamples do not depend on it), kept as
# the attribute "permutation" for the permutation test of the dimension.
# The random numbers come from future.seed, so the replicates are the same
# on every plan.
bootstrap_subspaces <- function(Z, y, theta, theta_y, kernel, kmax, B, seed, permute,
                                progress) {
  future.apply::future_lapply(
    seq_len(B), bootstrap_replicate, Z = Z, y = y, theta = theta, theta_y = theta_y,
    kernel = kernel, kmax = kmax, permute = permute, progress = progress,
    future.seed = if (is.null(seed)) TRUE else seed)
}

# One replicate: the rows resampled, centred and whitened again, so that the
# variability of the whitening is part of that of the subspace.  A direction
# eta of the resample's whitened scale is S^(-1/2) eta in the coordinates of
# Z, S the resample's covariance of Z.
bootstrap_replicate <- function(b, Z, y, theta, theta_y, kernel, kmax, permute, progress) {
  n <- nrow(Z)
  rows <- sample.int(n, n, replace = TRUE)
  Zb <- Z[rows, , drop = FALSE]
  yb <- y[rows]
  if (kernel$target == "mean") {
    s <- stats::sd(yb)
    yb <- if (s > 0) (yb - mean(yb)) / s else yb - mean(yb)
  }
  Zb <- sweep(Zb, 2L, colMeans(Zb))
  e <- eigen(crossprod(Zb) / (n - 1), symmetric = TRUE)
  # A resample that is flat along some direction (a rare level of a factor
  # drawn no time) is only centred.
  back <- if (min(e$values) > 1e-8 * max(e$values)) e$vectors %*% (t(e$vectors) / sqrt(e$values))
          else diag(ncol(Z))
  Zw <- Zb %*% back
  M <- composite_matrix(Zw, yb, theta, theta_y, kernel)
  vectors <- eigen(M, symmetric = TRUE)$vectors[, seq_len(kmax), drop = FALSE]
  basis <- qr.Q(qr(back %*% vectors))
  if (permute) attr(basis, "permutation") <- sample.int(n)
  progress()
  basis
}

# The ladle's bootstrap part: for k = 0, ..., kmax, the mean over the
# replicates of 1 - |det(V_k' V_k*)|, V_k the first k eigenvectors of the fit
# and V_k* those of a replicate (0 at k = 0).
variability <- function(fit, reps, kmax) {
  c(0, vapply(seq_len(kmax), function(k) {
    V <- fit$vectors[, seq_len(k), drop = FALSE]
    mean(vapply(reps, function(r) 1 - abs(det(crossprod(V, r[, seq_len(k), drop = FALSE]))), 0))
  }, 0))
}

# The ladle estimator: the eigenvalues (the negative ones of the null
# directions as 0), normalised by their sum, and the bootstrap variability
# f, each normalised by one plus its sum over k = 0, ..., kmax; the
# estimate is where their sum is smallest.  Small where the (k+1)-th
# eigenvalue is small and the first k eigenvectors are stable.
ladle <- function(values, f) {
  kmax <- length(f) - 1L
  lambda <- pmax(values, 0)
  if (sum(lambda) > 0) lambda <- lambda / sum(lambda)
  lambda <- lambda[seq_len(kmax + 1L)]
  eigen_part <- lambda / (1 + sum(lambda))
  bootstrap_part <- f / (1 + sum(f))
  total <- eigen_part + bootstrap_part
  list(k = which.min(total) - 1L,
       table = data.frame(k = 0:kmax, eigenvalue = eigen_part, bootstrap = bootstrap_part,
                          criterion = total))
}
