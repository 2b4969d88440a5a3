# The choice of the precisions with tune = TRUE: a grid around the default
# (or given) pair, each point scored by how well the response is predicted,
# left out one row at a time, from its first k sufficient predictors.

# theta over 1/16 ... 8 times the centre by default: the wide kernels that
# suit monotone links (where M is driven by the low moments of y given the
# index) to the narrow ones that periodic links need.  theta_y over 1/4 ...
# 2 times the centre, tuned only where it is a precision on a numeric
# response.  The factors are those of the control; the centre is the
# kernel's own pair.
tuning_grid <- function(kernel, control) {
  theta <- kernel$theta
  theta_y <- kernel$theta_y
  theta_grid <- theta * control$theta_factors
  theta_y_grid <- if (kernel$target == "central" && !kernel$classes)
                    theta_y * control$theta_y_factors
                  else theta_y
  grid <- expand.grid(theta = theta_grid, theta_y = theta_y_grid, KEEP.OUT.ATTRS = FALSE)
  grid$centre <- grid$theta == theta & (is.na(grid$theta_y) | grid$theta_y == theta_y)
  grid
}

# What the sufficient predictors must predict, one column per quantity
# (n x m).  For the central subspace the whole conditional distribution of
# y: the indicators of y at or below its deciles (of each class, for a
# factor), whose conditional means are the conditional distribution
# function there.  For the mean subspace the response itself.
tuning_targets <- function(y, target, classes) {
  if (target == "mean") return(matrix(y))
  if (classes) return(outer(y, sort(unique(y)), `==`) * 1)
  cuts <- unique(stats::quantile(y, (1:9) / 10, names = FALSE, type = 1))
  cuts <- cuts[cuts < max(y)]
  # Nine tenths of the values at the maximum: the cut just below it.
  if (length(cuts) == 0L) cuts <- max(y[y < max(y)])
  outer(y, cuts, `<=`) * 1
}

# Mean squared leave-one-out error of a Nadaraya-Watson smoother of the
# targets T on the sufficient predictors U (n x k, uncorrelated with unit
# variance, as the whitened predictors projected on orthonormal
# directions), with the normal-reference bandwidth
# (4 / (k + 2))^(1 / (k + 4)) n^(-1 / (k + 4)).  For indicator targets it is
# the Brier score of the predicted conditional distribution function.  A
# row with no neighbour within reach of the kernel is predicted by the
# mean of the others.  The kernel is formed a block of rows at a time.
loo_error <- function(U, T) {
  n <- nrow(U)
  k <- ncol(U)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  norms <- rowSums(U^2)
  totals <- colSums(T)
  rows <- split(seq_len(n), ceiling(seq_len(n) / max(1L, floor(2^20 / n))))
  sum(vapply(rows, function(i) {
    d2 <- pmax(outer(norms[i], norms, `+`) - 2 * tcrossprod(U[i, , drop = FALSE], U), 0)
    W <- exp(-d2 / (2 * h^2))
    W[cbind(seq_along(i), i)] <- 0
    weight <- rowSums(W)
    fitted <- W %*% T
    alone <- weight == 0
    fitted[!alone, ] <- fitted[!alone, , drop = FALSE] / weight[!alone]
    fitted[alone, ] <- sweep(-T[i[alone], , drop = FALSE], 2L, totals, `+`) / (n - 1)
    sum((fitted - T[i, , drop = FALSE])^2)
  }, 0)) / (n * ncol(T))
}

# The scores of the grid's fits for k directions, and the row chosen: the
# smallest score (the centre when all are equal).
tune_precisions <- function(fits, grid, Z, y, kernel, k) {
  T <- tuning_targets(y, kernel$target, kernel$classes)
  scores <- vapply(fits, function(f) loo_error(Z %*% f$vectors[, seq_len(k), drop = FALSE], T), 0)
  chosen <- if (length(unique(scores)) == 1L) which(grid$centre) else which.min(scores)
  list(chosen = chosen,
       table = data.frame(theta = grid$theta, theta_y = grid$theta_y, k = k, score = scores,
                          chosen = seq_len(nrow(grid)) == chosen))
}
