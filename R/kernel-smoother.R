# The Gaussian-kernel smoother of a response on sufficient predictors:
# local linear fits (their slopes shrunk towards the least squares ones)
# or local means, a block of rows at a time, the bandwidth chosen by
# leave-one-out, and at many points its values on a grid, interpolated.

# The slopes of the local linear fit are shrunk towards the least squares
# slopes of y on all of u, by a ridge of r times the local weight and h^2
# (the local spread of u in the bulk of the data).  With a small r the fit
# is close to the local linear one; with r = 1 it moves halfway towards a
# linear trend plus a local mean, which does not follow two or three
# neighbours far out where a point has few of them (at the edges of the
# data, in small samples).  Which of the two predicts better depends on the
# data (a smooth curvature over hundreds of rows against a few dozen rows
# of a nearly linear response): r is chosen with the bandwidth.
ridge_sizes <- c(0.01, 1)

# The least squares slopes of y on U.
global_slope <- function(U, y) {
  Uc <- sweep(U, 2L, colMeans(U))
  drop(solve(crossprod(Uc), crossprod(Uc, y - mean(y))))
}

# Weighted sums of the smoother at the points P (r x k) over the training
# points U (n x k) and targets Y (n x m), with Gaussian weights of bandwidth
# h; `exclude` gives for each row of P the training row to leave out (for
# leave-one-out) or 0.  Local linear (m = 1) or local constant fits.  Both
# are unchanged when the weights of a point are all multiplied by one
# number (the ridge is relative to their sum), so each point's weights are
# taken relative to its nearest training point: a point far out, beyond
# the reach of the kernel in double precision, is still predicted from its
# nearest neighbours (for the local linear fit, along the global slopes
# from them) rather than by 0 / 0.  The local linear fit takes one or more
# ridge sizes and gives a column for each, from the same weights; several
# bandwidths h give the columns of each in turn, from the same distances.
kernel_smooth <- function(P, U, Y, h, linear, ridge = ridge_sizes[1L],
                          exclude = integer(nrow(P))) {
  slope <- if (linear) global_slope(U, Y[, 1L])
  basis <- smoother_basis(U, Y, linear)
  sums <- kernel_sums(P, U, basis, h, exclude)
  beyond <- if (linear) beyond_range(P, U, exclude)
  fitted <- do.call(cbind, lapply(seq_along(h), function(j) {
    S <- sums[[j]]
    if (!linear) return(S[, -1L, drop = FALSE] / S[, 1L])
    do.call(cbind, lapply(ridge, function(r)
      local_linear(S, P, h[j], ifelse(beyond, far_ridge, r), slope)))
  }))
  alone <- !is.finite(rowSums(fitted))
  if (any(alone))
    fitted[alone, ] <- rep(rep(colMeans(Y), length.out = ncol(fitted)), each = sum(alone))
  fitted
}

# The columns whose kernel-weighted sums the smoother needs: 1, u, y, u y
# and the products u_a u_b (a <= b) for the local linear fit, 1 and Y for
# local means.
smoother_basis <- function(U, Y, linear) {
  if (!linear) return(cbind(1, Y))
  k <- ncol(U)
  pairs <- which(upper.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  cbind(1, U, Y, U * Y[, 1L], U[, pairs[, 1L]] * U[, pairs[, 2L]])
}

# The sums W %*% basis of the Gaussian weights W of the points P over U
# (relative to each point's nearest training point, the excluded one left
# out), one matrix for each bandwidth in h.  One pass of the distances
# serves every bandwidth.  When h^2 halves from one bandwidth to the next
# smaller one (the leave-one-out search's geometric steps), the weights are
# the squares of the previous ones, exp(-d / h^2) = exp(-d / (2 h^2))^2: a
# multiplication in place of an exponential, within a few units in the
# last place of the exponential's own error.  The blocks of rows are small
# enough for their weights to stay in cache through the product.
kernel_sums <- function(P, U, basis, h, exclude) {
  n <- nrow(U)
  # d2 = |p|^2 + |u|^2 - 2 p'u as one product over k + 2 terms: no r x n
  # temporaries beside it, and an inner dimension far too short for a
  # threaded BLAS to split its sums.  Rounding may leave d2 slightly
  # negative; only its differences from the nearest enter the weights.
  V <- rbind(-2 * t(U), rowSums(U^2), 1)
  rows <- split(seq_len(nrow(P)), ceiling(seq_len(nrow(P)) / max(1L, floor(2^18 / n))))
  by_size <- order(h, decreasing = TRUE)
  squares <- c(FALSE, abs(h[by_size[-length(h)]]^2 / h[by_size[-1L]]^2 - 2) < 1e-12)
  blocks <- lapply(rows, function(i) {
    Pi <- P[i, , drop = FALSE]
    d2 <- cbind(Pi, 1, rowSums(Pi^2)) %*% V
    left_out <- exclude[i] > 0
    d2[cbind(which(left_out), exclude[i][left_out])] <- Inf
    nearest <- d2[cbind(seq_along(i), max.col(-d2, ties.method = "first"))]
    out <- vector("list", length(h))
    for (s in seq_along(by_size)) {
      j <- by_size[s]
      W <- if (squares[s]) W * W else exp((nearest - d2) / (2 * h[j]^2))
      out[[j]] <- W %*% basis
    }
    out
  })
  lapply(seq_along(h), function(j) do.call(rbind, lapply(blocks, `[[`, j)))
}

# Beyond the range of the training points in a coordinate, the local slopes
# are those of a few points at the edge, and a line through them can turn
# anywhere: there the fit goes on from its local level along the global
# slopes (a ridge so large that the local slopes are the global ones).
far_ridge <- 1e6

# Whether each point of P lies outside the range of the training points U
# in some coordinate (for leave-one-out, of the training points but the one
# left out).
beyond_range <- function(P, U, exclude) {
  out <- logical(nrow(P))
  for (j in seq_len(ncol(U))) {
    o <- order(U[, j])
    n <- length(o)
    low <- rep(U[o[1L], j], nrow(P))
    high <- rep(U[o[n], j], nrow(P))
    low[exclude == o[1L]] <- U[o[2L], j]
    high[exclude == o[n]] <- U[o[n - 1L], j]
    out <- out | P[, j] < low | P[, j] > high
  }
  out
}

# The local linear fit at each point p from its weighted sums S (columns
# 1, u, y, u y, u_a u_b): the intercept of the weighted least squares fit of
# y on u - p with the penalty rho |b - b0|^2 on its slopes b (rho = r S0
# h^2, b0 the global slopes), solved through its Schur complement,
#   a = (T0 - s' M^-1 t) / (S0 - s' M^-1 s),
# s the centred first moments of u, t those of u y plus rho b0, M the
# centred second moments of u plus rho I.
local_linear <- function(S, P, h, r, slope) {
  k <- ncol(P)
  S0 <- S[, 1L]
  S1 <- S[, 1L + seq_len(k), drop = FALSE]
  T0 <- S[, k + 2L]
  T1 <- S[, k + 2L + seq_len(k), drop = FALSE]
  S2 <- S[, 2L * k + 2L + seq_len(k * (k + 1L) / 2L), drop = FALSE]
  s <- S1 - S0 * P
  ridge <- r * S0 * h^2  # r: one size, or one per point
  t <- T1 - T0 * P + ridge * rep(slope, each = nrow(P))
  # M entry (a, b): S2_ab - S1_a p_b - p_a S1_b + S0 p_a p_b, plus the ridge.
  # S2 holds the products u_a u_b with a <= b, column by column.
  M_ab <- function(a, b) S2[, max(a, b) * (max(a, b) - 1L) / 2L + min(a, b)] -
    S1[, a] * P[, b] - P[, a] * S1[, b] +
    S0 * P[, a] * P[, b] + if (a == b) ridge else 0
  if (k <= 2L) {
    # M^-1 in closed form, row by row at once.
    if (k == 1L) {
      v1 <- s[, 1L] / M_ab(1L, 1L)
      v2 <- t[, 1L] / M_ab(1L, 1L)
      a <- (T0 - s[, 1L] * v2) / (S0 - s[, 1L] * v1)
    } else {
      m11 <- M_ab(1L, 1L)
      m12 <- M_ab(1L, 2L)
      m22 <- M_ab(2L, 2L)
      det <- m11 * m22 - m12^2
      quad <- function(x, y) (x[, 1L] * (m22 * y[, 1L] - m12 * y[, 2L]) +
                                x[, 2L] * (m11 * y[, 2L] - m12 * y[, 1L])) / det
      a <- (T0 - quad(s, t)) / (S0 - quad(s, s))
    }
    a[!(S0 > 0)] <- NA_real_
    return(matrix(a))
  }
  # Three or more: the systems of all the points at once by a batched
  # Cholesky; weights that all but underflow leave M numerically singular,
  # and then no fit.
  A <- array(0, c(nrow(P), k, k))
  for (i in seq_len(k)) for (j in seq_len(k)) A[, i, j] <- M_ab(i, j)
  solved <- batched_cholesky_solve(A, array(c(s, t), c(nrow(P), k, 2L)))
  v <- solved$x
  a <- (T0 - rowSums(s * v[, , 2L])) / (S0 - rowSums(s * v[, , 1L]))
  a[!solved$ok | !(S0 > 0)] <- NA_real_
  matrix(a)
}

# Multiples of the normal-reference bandwidth (4 / (k + 2))^(1 / (k + 4))
# n^(-1 / (k + 4)) tried by leave-one-out.
bandwidth_factors <- 2^seq(-2, 1.5, by = 0.5)

# The bandwidth (and, for the local linear fit, the ridge) of least
# leave-one-out squared error (the Brier score for class indicators).  Past
# 1500 rows the error is that of a fixed subset of 1500 rows, each
# predicted from all the others: the same expectation at a cost linear in
# n.
choose_bandwidth <- function(U, Y, linear) {
  n <- nrow(U)
  k <- ncol(U)
  reference <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  rows <- evenly_spaced(n, 1500L)
  ridges <- if (linear) ridge_sizes else NA_real_
  table <- expand.grid(ridge = ridges, h = reference * bandwidth_factors,
                       KEEP.OUT.ATTRS = FALSE)[c("h", "ridge")]
  # One pass of the distances serves every bandwidth, and one of the
  # weights every ridge.
  fit <- kernel_smooth(U[rows, , drop = FALSE], U, Y, reference * bandwidth_factors, linear,
                       ridges, exclude = rows)
  table$loo_error <- if (linear) colMeans((fit - Y[rows, 1L])^2)
                     else colMeans(matrix(colMeans((fit - Y[rows, , drop = FALSE][, rep(
                       seq_len(ncol(Y)), length(bandwidth_factors))])^2), ncol(Y)))
  best <- which.min(table$loo_error)
  list(h = table$h[best], ridge = table$ridge[best], table = table)
}

# Past direct_pairs pairs of a predicted and a smoothed row, a kernel
# smoother is evaluated at the nodes of a grid over the box of its rows,
# spaced at most h / 3 apart, and interpolated multilinearly between them
# (the error of the interpolation is at most about (h/3)^2 / 8 times the
# curvature of the smooth, which varies on the scale of h: a percent of
# its local range).  When that grid would pass grid_nodes nodes (small
# bandwidths in three or more dimensions) the smoother is evaluated at
# every point.
direct_pairs <- 2^25
grid_nodes <- 2^16

smooth_values <- function(P, U, Y, h, linear, ridge = ridge_sizes[1L]) {
  k <- ncol(P)
  lo <- apply(P, 2L, min)
  hi <- apply(P, 2L, max)
  size <- pmax(2, ceiling(3 * (hi - lo) / h) + 1)
  if (nrow(P) * nrow(U) <= direct_pairs || prod(size) > grid_nodes ||
      prod(size) >= nrow(P))
    return(kernel_smooth(P, U, Y, h, linear, ridge))
  axes <- lapply(seq_len(k), function(j) seq(lo[j], hi[j], length.out = size[j]))
  nodes <- as.matrix(expand.grid(axes, KEEP.OUT.ATTRS = FALSE))
  interpolate(kernel_smooth(nodes, U, Y, h, linear, ridge), axes, P)
}

# Multilinear interpolation at the points P (inside the grid) of the values
# V at the nodes of the grid over `axes` (expand.grid's order, the first
# axis fastest): a matrix with a column per column of V.
interpolate <- function(V, axes, P) {
  k <- length(axes)
  size <- lengths(axes)
  stride <- cumprod(c(1, size))[seq_len(k)]
  cell <- frac <- matrix(0, nrow(P), k)
  for (j in seq_len(k)) {
    step <- (axes[[j]][size[j]] - axes[[j]][1L]) / (size[j] - 1L)
    t <- (P[, j] - axes[[j]][1L]) / step
    cell[, j] <- pmin(pmax(floor(t), 0), size[j] - 2L)
    frac[, j] <- pmin(pmax(t - cell[, j], 0), 1)
  }
  out <- matrix(0, nrow(P), ncol(V))
  for (corner in 0:(2^k - 1L)) {
    bit <- bitwAnd(corner, 2^(seq_len(k) - 1L)) > 0
    index <- 1 + drop((cell + rep(bit, each = nrow(P))) %*% stride)
    weight <- 1
    for (j in seq_len(k)) weight <- weight * if (bit[j]) frac[, j] else 1 - frac[, j]
    out <- out + weight * V[index, , drop = FALSE]
  }
  out
}
