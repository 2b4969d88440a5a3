# The refined fit: from starting directions to those that local-linear
# smoothing on the current sufficient predictors sees (refined outer
# products of gradients).  Everything here works on the whitened predictors
# Z (n x p) and on a matrix of targets, functions of the response whose
# regressions on Z the directions must explain.

# The functions of the coded response whose gradients are pooled: for the
# mean target y itself; for a factor one indicator per class; for the
# central target of a numeric y its normal scores and the indicators of y
# at or below its deciles (so that a change of spread is seen as well as a
# change of level).  Each column is centred and scaled to unit variance.
# For the central target the attribute "leading" (1) counts the columns of
# the part that carries the regression, the scores: refine_path() also
# smooths it alone, since on small samples the noise of nine indicators
# blurs the scores' gradients (weighting the scores as all the indicators
# together lost a change of spread), and then the whole ensemble from
# where that ends.
refine_targets <- function(y, target, classes) {
  T <- tuning_targets(y, target, classes)
  s <- apply(T, 2L, stats::sd)
  T <- T[, s > 0, drop = FALSE]
  T <- sweep(sweep(T, 2L, colMeans(T)), 2L, s[s > 0], `/`)
  if (target == "central" && !classes) {
    T <- cbind((y - mean(y)) / stats::sd(y), T)
    attr(T, "leading") <- 1L
  }
  T
}

# The products of the columns of (1, Z) pairwise (the upper triangle of
# v v', v = (1, z), row by row) and of (1, Z) with each target: one row per
# point, so that the weighted moments of a block of anchors are one matrix
# product of the block's weights with this n x (q + (p + 1) m) matrix.
# The targets' attribute "leading" is kept: the first q + (p + 1) leading
# columns are the moments of the leading targets alone.
local_moment_rows <- function(Z, T) {
  V <- cbind(1, Z)
  upper <- which(upper.tri(diag(ncol(V)), diag = TRUE), arr.ind = TRUE)
  rows <- cbind(V[, upper[, 1L], drop = FALSE] * V[, upper[, 2L], drop = FALSE],
                do.call(cbind, lapply(seq_len(ncol(T)), function(c) V * T[, c])))
  attr(rows, "leading") <- attr(T, "leading")
  rows
}

# The number of targets of local_moment_rows() on p predictors, and the
# targets themselves (their products with the 1 of (1, z)).
target_count <- function(moments, p) (ncol(moments) - (p + 1L) * (p + 2L) / 2L) / (p + 1L)
moment_targets <- function(moments, p) {
  q <- (p + 1L) * (p + 2L) / 2L
  moments[, q + (seq_len(target_count(moments, p)) - 1L) * (p + 1L) + 1L, drop = FALSE]
}

# Rows used as anchors of the local regressions: all of them up to
# `anchors`; beyond, half as many evenly spaced (no random numbers, so the
# fit is the same on every plan).  On a small sample each local fit is
# noisy and every one counts; on a large one each is accurate and a few
# hundred average the gradients as well as all n would.
anchor_rows <- function(n, anchors) {
  if (n <= anchors) return(seq_len(n))
  evenly_spaced(n, max(2L, anchors %/% 2L))
}

# Squared distances between the rows J of U and all rows (|J| x n), as one
# matrix product of (-2 u_j, |u_j|^2, 1) with (u_i, 1, |u_i|^2) in R's own
# arithmetic (k + 2 terms a pair).  A rounding below zero gives a weight a
# hair above 1, which is harmless.
squared_distances <- function(U, J, norms) {
  plain_tcrossprod(cbind(-2 * U[J, , drop = FALSE], norms[J], 1), cbind(U, 1, norms))
}

# The kernel weights (kernel_weights(), plain-algebra.R) of the rows `rows`
# of U about the anchors J: |rows| x |J|.
anchor_weights <- function(U, rows, J, norms, h) {
  d2 <- plain_tcrossprod(cbind(U[rows, , drop = FALSE], 1, norms[rows]),
                         cbind(-2 * U[J, , drop = FALSE], norms[J], 1))
  kernel_weights(d2, h)
}

# The rows in blocks of at most exact_rows, the inner dimension of an exact
# product (plain-algebra.R).
row_blocks <- function(n) {
  if (n <= exact_rows) return(list(seq_len(n)))
  lapply(seq_len(ceiling(n / exact_rows)), function(b) ((b - 1L) * exact_rows + 1L):min(n, b * exact_rows))
}

# The weight_slices() of the row blocks of a matrix of moment rows, made
# once for the products of all the steps that weigh it.
sliced_rows <- function(X) {
  blocks <- row_blocks(nrow(X))
  one <- length(blocks) == 1L
  structure(lapply(blocks, function(rows) weight_slices(if (one) X else X[rows, , drop = FALSE])),
            class = "sliced_rows")
}

# The weighted moments of the anchors J (one row each): the kernel weights
# on U times the moment rows, block of rows by block, on the BLAS (the
# fit's main cost) with the same doubles on every BLAS.  `moments` is a
# matrix, its sliced_rows(), or a list of these, whose products come side
# by side.  With keep = TRUE the blocks' weights come back too (attribute
# "weights"), for a second pass over them.
weighted_moments <- function(U, J, norms, h, moments, keep = FALSE) {
  parts <- if (is.matrix(moments) || inherits(moments, "sliced_rows")) list(moments) else moments
  blocks <- row_blocks(nrow(U))
  one <- length(blocks) == 1L
  total <- NULL
  kept <- if (keep) vector("list", length(blocks))
  for (b in seq_along(blocks)) {
    rows <- blocks[[b]]
    W <- anchor_weights(U, rows, J, norms, h)
    part <- do.call(cbind, lapply(parts, function(X)
      weights_crossprod(W, if (inherits(X, "sliced_rows")) X[[b]]
                           else weight_slices(if (one) X else X[rows, , drop = FALSE]))))
    total <- if (is.null(total)) part else total + part
    if (keep) kept[[b]] <- W
  }
  if (keep) attr(total, "weights") <- kept
  total
}

# sum_j w_ij P_j for every row i: the transposed pass over the weights of
# weighted_moments() (or formed again, where `weights` is NULL), the
# anchors in blocks of exact_rows.
weighted_rows <- function(U, J, norms, h, P, weights = NULL) {
  blocks <- row_blocks(nrow(U))
  anchor_blocks <- row_blocks(length(J))
  slices <- lapply(anchor_blocks, function(a) weight_slices(P[a, , drop = FALSE]))
  out <- matrix(0, nrow(U), ncol(P))
  for (b in seq_along(blocks)) {
    rows <- blocks[[b]]
    W <- if (!is.null(weights)) weights[[b]] else anchor_weights(U, rows, J, norms, h)
    part <- NULL
    for (a in seq_along(anchor_blocks)) {
      term <- weights_product(if (length(anchor_blocks) == 1L) W else W[, anchor_blocks[[a]], drop = FALSE],
                              slices[[a]])
      part <- if (is.null(part)) term else part + term
    }
    out[rows, ] <- part
  }
  out
}

# From the weighted moments of a block of anchors (rows of `sums`, the
# columns of local_moment_rows() for p predictors and m targets) and the
# anchors' points Zj, the moments about each anchor: the mass s0,
# mz = sum w (z - z_j), Sc = sum w (z - z_j)(z - z_j)' (nb x p^2, column
# (s - 1) p + r for entry (r, s)), st = sum w t (nb x m) and, for each
# target c, Xt[[c]] = sum w (z - z_j) t_c (nb x p).
anchor_moments <- function(sums, Zj, p, m) {
  q <- (p + 1L) * (p + 2L) / 2L
  tri <- matrix(0L, p + 1L, p + 1L)
  tri[upper.tri(tri, diag = TRUE)] <- seq_len(q)
  tri <- pmax(tri, t(tri))
  z1 <- tri[1L, -1L]
  zz <- c(tri[-1L, -1L])
  zt <- q + outer(2:(p + 1L), (seq_len(m) - 1L) * (p + 1L), `+`)
  t1 <- q + (seq_len(m) - 1L) * (p + 1L) + 1L
  r <- rep(seq_len(p), p)
  s <- rep(seq_len(p), each = p)
  s0 <- sums[, 1L]
  raw_mz <- sums[, z1, drop = FALSE]
  st <- sums[, t1, drop = FALSE]
  list(s0 = s0, mz = raw_mz - s0 * Zj,
       Sc = sums[, zz, drop = FALSE] - Zj[, r, drop = FALSE] * raw_mz[, s, drop = FALSE] -
         raw_mz[, r, drop = FALSE] * Zj[, s, drop = FALSE] +
         s0 * Zj[, r, drop = FALSE] * Zj[, s, drop = FALSE],
       st = st,
       Xt = lapply(seq_len(m), function(c) sums[, zt[, c], drop = FALSE] - Zj * st[, c]))
}

# The gradients of the local-linear regressions of the targets on z at each
# anchor j, with weights exp(-|u_i - u_j|^2 / (2 h^2)) on the sufficient
# predictors U = Z B.  Returns the p x p average of the outer products of
# the gradients (each anchor weighted by its kernel mass, anchors with less
# than a tenth of the median mass trimmed) and the median mass.  The
# weights are formed for a block of rows at a time: memory
# O(n p^2 + anchors (block + p^2)).  The local fits are on the moments
# about the anchor (the slope is the same, the system better conditioned),
# all solved at once; an anchor whose system is not definite has no
# gradient.
gradient_outer_products <- function(Z, U, moments, h, anchors, ridge, m = target_count(moments, p)) {
  p <- ncol(Z)
  norms <- rowSums(U^2)
  diagonal <- (seq_len(p) - 1L) * p + seq_len(p)
  nb <- length(anchors)
  am <- anchor_moments(weighted_moments(U, anchors, norms, h, moments),
                       Z[anchors, , drop = FALSE], p, m)
  Sc <- am$Sc
  Sc[, diagonal] <- Sc[, diagonal] + ridge * am$s0
  S <- array(0, c(nb, p + 1L, p + 1L))
  S[, 1L, 1L] <- am$s0
  S[, -1L, 1L] <- am$mz
  S[, 1L, -1L] <- am$mz
  S[, -1L, -1L] <- Sc
  R <- array(0, c(nb, p + 1L, m))
  R[, 1L, ] <- am$st
  for (c in seq_len(m)) R[, -1L, c] <- am$Xt[[c]]
  G <- batched_cholesky_solve(S, R)$x[, -1L, , drop = FALSE]
  mass <- am$s0
  keep <- mass >= 0.1 * stats::median(mass)
  w <- mass * keep
  # sum_c sum_j w_j g_jc g_jc' as one product of the anchors' gradients
  # side by side (nb m x p).
  G <- matrix(aperm(G, c(1L, 3L, 2L)), nb * m)
  M <- plain_crossprod(G * rep(w, m), G)
  list(M = (M + t(M)) / (2 * sum(w)), mass = stats::median(mass))
}

# The bandwidth on k sufficient predictors of unit variance: the normal
# reference (4 / (k + 2))^(1 / (k + 4)) n^(-1 / (k + 4)), widened where it
# leaves the median anchor less than `min_mass` points' worth of weight (a
# local regression on q coefficients needs a few times q points).  The
# mass is read on up to 100 of the anchors; the widening is a bisection on
# log h to 1 %.
refine_bandwidth <- function(U, min_mass, anchors) {
  n <- nrow(U)
  k <- ncol(U)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  J <- anchors[evenly_spaced(length(anchors), 100L)]
  norms <- rowSums(U^2)
  d2 <- squared_distances(U, J, norms)
  mass_at <- function(h) stats::median(rowSums(exp(-d2 / (2 * h^2))))
  if (mass_at(h) >= min_mass) return(h)
  lo <- h
  hi <- 2 * h
  while (mass_at(hi) < min_mass && hi < 1e3) {
    lo <- hi
    hi <- 2 * hi
  }
  while (hi / lo > 1.01) {
    mid <- sqrt(lo * hi)
    if (mass_at(mid) < min_mass) lo <- mid else hi <- mid
  }
  hi
}

# Distance between the subspaces of two orthonormal p x k bases,
# ||P_a - P_b||_F / sqrt(2 k): 0 when equal, 1 when orthogonal.
basis_distance <- function(a, b) {
  k <- ncol(a)
  sqrt(max(0, 2 * k - 2 * sum(plain_crossprod(a, b)^2)) / (2 * k))
}

# One step of minimum average variance estimation on the current
# directions B: at each anchor j a local-linear fit of the targets on
# B'(z - z_j) (k + 1 coefficients: a_j and the slopes D_j, k x m), then the
# B that minimises sum_j sum_i w_ij |t_i - a_j - D_j' B'(z_i - z_j)|^2, a
# least-squares problem in vec(B) whose normal equations are
# sum_j (D_j D_j') (x) S_j vec(B) = sum_j vec(X_j D_j'), with
# S_j = sum_i w_ij (z_i - z_j)(z_i - z_j)' and
# X_j = sum_i w_ij (z_i - z_j)(t_i - a_j)'.  The local fits have k + 1
# coefficients where the gradients have p + 1, which is what makes the
# step work on small samples.
#
# The local fits need only the weighted moments of (1, z, u u', t, u t'),
# u = B'z; the two sums over j are then sums over the points i of
# c_i = sum_j w_ij D_j D_j' and f_i = sum_j w_ij D_j, a second pass of the
# weights: sum_j (D_j D_j') (x) S_j = sum_i c_i (x) z_i z_i' less terms in
# the anchors' own moments, and likewise for the right-hand side.  That is
# some 1 + p + k^2 + m + k m columns against the (p + 1)(p + 2) / 2 +
# (p + 1) m of the gradients' moments (54 against 441 at p = 20, k = 2 and
# the central target's 10 columns), the weights formed twice.
mave_step <- function(Z, B, moments, h, anchors, ridge, fixed = NULL) {
  n <- nrow(Z)
  p <- ncol(Z)
  k <- ncol(B)
  T <- moment_targets(moments, p)
  m <- ncol(T)
  U <- plain_product(Z, B)
  norms <- rowSums(U^2)
  ur <- rep(seq_len(k), k)
  us <- rep(seq_len(k), each = k)
  tk <- rep(seq_len(k), m)
  tm <- rep(seq_len(m), each = k)
  # The moment rows (1, z, t), the same at every step (`fixed`, sliced
  # once by the caller, or here), then u u' (column (s - 1) k + r for
  # u_r u_s) and u t' ((c - 1) k + r for u_r t_c).
  if (is.null(fixed)) fixed <- cbind(1, Z, T)
  varying <- cbind(U[, ur, drop = FALSE] * U[, us, drop = FALSE],
                   U[, tk, drop = FALSE] * T[, tm, drop = FALSE])
  na <- length(anchors)
  # The weights are kept for the second pass while they take at most 2^22
  # doubles (32 MB), else formed again.
  sums <- weighted_moments(U, anchors, norms, h, list(fixed, varying),
                           keep = as.double(n) * na <= 2^22)
  Zj <- Z[anchors, , drop = FALSE]
  Uj <- U[anchors, , drop = FALSE]
  s0 <- sums[, 1L]
  S1 <- sums[, 1L + seq_len(p), drop = FALSE]
  st <- sums[, 1L + p + seq_len(m), drop = FALSE]
  # Moments about each anchor: sum w (z - z_j), sum w (u - u_j),
  # sum w (u - u_j)(u - u_j)' and sum w (u - u_j) t_c.
  mz <- S1 - s0 * Zj
  mu_raw <- plain_product(S1, B)
  mu <- mu_raw - s0 * Uj
  Suu <- sums[, 1L + p + m + seq_len(k^2), drop = FALSE] - Uj[, ur, drop = FALSE] * mu_raw[, us, drop = FALSE] -
    mu_raw[, ur, drop = FALSE] * Uj[, us, drop = FALSE] + s0 * Uj[, ur, drop = FALSE] * Uj[, us, drop = FALSE]
  Ru <- sums[, 1L + p + k^2 + m + seq_len(k * m), drop = FALSE] - Uj[, tk, drop = FALSE] * st[, tm, drop = FALSE]
  # The local fits on (1, B'(z - z_j)) of the anchors of enough mass.
  a <- matrix(0, na, m)
  D <- array(0, c(na, k, m))
  ok <- s0 >= 0.1 * stats::median(s0)
  if (any(ok)) {
    diagonal <- (seq_len(k) - 1L) * k + seq_len(k)
    Suu[, diagonal] <- Suu[, diagonal] + ridge * s0
    Su <- array(0, c(sum(ok), k + 1L, k + 1L))
    Su[, 1L, 1L] <- s0[ok]
    Su[, -1L, 1L] <- mu[ok, ]
    Su[, 1L, -1L] <- mu[ok, ]
    Su[, -1L, -1L] <- Suu[ok, ]
    R <- array(0, c(sum(ok), k + 1L, m))
    R[, 1L, ] <- st[ok, ]
    R[, -1L, ] <- Ru[ok, ]
    fit <- batched_cholesky_solve(Su, R)
    a[ok, ] <- fit$x[, 1L, ]
    D[ok, , ] <- fit$x[, -1L, , drop = FALSE]
  }
  # Per anchor: D_j D_j' (column (b - 1) k + a), D_j a_j and D_j st_j.
  DD <- matrix(0, na, k * k)
  Da <- matrix(0, na, k)
  Dt <- matrix(0, na, k)
  for (c in seq_len(m)) {
    Dc <- matrix(D[, , c], na)
    DD <- DD + Dc[, ur, drop = FALSE] * Dc[, us, drop = FALSE]
    Da <- Da + a[, c] * Dc
    Dt <- Dt + st[, c] * Dc
  }
  # The second pass: c_i and f_i (column (c - 1) k + b for D_j[b, c]).
  per_point <- cbind(DD, matrix(D, na))
  CF <- weighted_rows(U, anchors, norms, h, per_point, attr(sums, "weights"))
  F <- CF[, k^2 + seq_len(k * m), drop = FALSE]
  Q <- matrix(0, n, k)
  for (c in seq_len(m)) Q <- Q + T[, c] * F[, (c - 1L) * k + seq_len(k), drop = FALSE]
  # (These products have few columns on each side: R's own arithmetic costs
  # less than the slices of an exact product would.)
  rhs <- plain_crossprod(Z, Q) - plain_crossprod(mz, Da) - plain_crossprod(Zj, Dt)
  # sum_j DD_j S_j, entry (ab, (s - 1) p + r):
  # sum_i c_i z_ir z_is - sum_j DD_j (z_jr S1_js + S1_jr z_js - s0_j z_jr z_js),
  # the first as one product of the columns c_i,ab z_ir with z, for the
  # pairs a <= b of the symmetric D_j D_j' alone.
  # The second is symmetric in (r, s) too: it is formed for r <= s.
  ab <- which(ur <= us)
  cz <- CF[, rep(ab, each = p), drop = FALSE] * Z[, rep(seq_len(p), length(ab)), drop = FALSE]
  first <- matrix(aperm(array(plain_crossprod(cz, Z), c(p, length(ab), p)), c(2L, 1L, 3L)), length(ab))
  pairs <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  r <- pairs[, 1L]
  s <- pairs[, 2L]
  second <- plain_crossprod(DD[, ab, drop = FALSE],
                            Zj[, r, drop = FALSE] * S1[, s, drop = FALSE] +
                              S1[, r, drop = FALSE] * Zj[, s, drop = FALSE] -
                              s0 * Zj[, r, drop = FALSE] * Zj[, s, drop = FALSE])
  full <- matrix(0L, p, p)
  full[cbind(r, s)] <- seq_along(r)
  full[cbind(s, r)] <- seq_along(r)
  half <- first - second[, c(full), drop = FALSE]
  lhs <- half[match(pmin(ur, us) + (pmax(ur, us) - 1L) * k, ab), , drop = FALSE]
  # sum_j (D_j D_j') (x) S_j from its k^2 x p^2 form: entry (a, b; r, s) at
  # row (a - 1) p + r, column (b - 1) p + s.
  lhs <- aperm(array(lhs, c(k, k, p, p)), c(3L, 1L, 4L, 2L))
  dim(lhs) <- c(p * k, p * k)
  lhs <- (lhs + t(lhs)) / 2
  diag(lhs) <- diag(lhs) + 1e-10 * max(diag(lhs))
  step <- plain_cholesky_solve(lhs, c(rhs))
  orthonormal_columns(if (!is.null(step)) matrix(step, p, k) else B)
}

# Conditional variance estimation: the directions B that minimise the
# average over the anchors j of the variance of the targets about their
# local mean, weighted by a kernel on the k sufficient predictors,
# L(B) = (1 / J) sum_j sum_i w_ij |t_i - m_j|^2 / s_j, with
# w_ij = exp(-|B'(z_i - z_j)|^2 / (2 h^2)), s_j = sum_i w_ij and
# m_j = sum_i w_ij t_i / s_j (the variance of y given that the predictors
# lie near the affine subspace through z_j along the complement of B).
# Where the predictors' law bends the local slopes (a mixture, say) the
# gradients that the other stages follow mislead them, while a local mean
# is still a local mean.  The derivative of L_j in w_ij is
# (|t_i - m_j|^2 - L_j) / s_j =: c_ij / w_ij, so
# dL/dB = -(1 / (J h^2)) sum_j sum_i c_ij (z_i - z_j)(u_i - u_j)', whose four
# terms are products of C (J x n) with U and Z.  One step descends along
# the part of it orthogonal to span(B), the length halved until L falls by
# a part of it (Armijo's rule) and doubled after a step that needed no
# halving; the length is kept between steps in `state`.
cve_loss <- function(Z, B, T, h, anchors, gradient = FALSE) {
  U <- plain_product(Z, B)
  Uj <- U[anchors, , drop = FALSE]
  norms <- rowSums(U^2)
  W <- exp(-squared_distances(U, anchors, norms) / (2 * h^2))
  s <- rowSums(W)
  m <- plain_product(W, T) / s
  tt <- rowSums(T^2)
  mm <- rowSums(m^2)
  L <- drop(plain_product(W, tt)) / s - mm
  loss <- mean(L)
  if (!gradient) return(loss)
  R <- outer(mm, tt, `+`) - 2 * plain_tcrossprod(m, T)
  C <- W * (R - L) / s
  a <- colSums(C)
  r <- rowSums(C)
  Zj <- Z[anchors, , drop = FALSE]
  G <- plain_crossprod(Z * a, U) - plain_crossprod(Zj, plain_product(C, U)) -
    plain_crossprod(plain_product(C, Z), Uj) + plain_crossprod(Zj * r, Uj)
  list(loss = loss, gradient = -G / (length(anchors) * h^2))
}

cve_step <- function(Z, B, T, h, anchors, state) {
  at <- cve_loss(Z, B, T, h, anchors, gradient = TRUE)
  G <- at$gradient - plain_product(B, plain_crossprod(B, at$gradient))
  size <- sqrt(sum(G^2))
  if (!(size > 0)) return(B)
  if (is.null(state$eta)) state$eta <- 0.1 / size
  for (halving in 0:20) {
    next_B <- orthonormal_columns(B - state$eta * G)
    if (cve_loss(Z, next_B, T, h, anchors) <= at$loss - 1e-4 * state$eta * size^2) {
      if (halving == 0L) state$eta <- 2 * state$eta
      return(next_B)
    }
    state$eta <- state$eta / 2
  }
  B
}

# The refinement from a start B0 (p x d, orthonormal columns; d = p for the
# full-dimensional start), in two stages.  First the gradient outer
# products: B_{t+1} the leading eigenvectors of the outer products of the
# local gradients on U = Z B_t, the working dimension halved at each step
# down to k (a kernel on all of z cannot localise, one on the k directions
# of a wrong start cannot leave them; the halving lets the data choose the
# directions kept), then iterated at k.  Then minimum average variance
# steps from where the first stage ends.  Each stage stops when two
# successive subspaces are within control$refine_tol in basis_distance(),
# or after control$refine_iter steps.  The ends are the candidates:
# "mave" (from the start, when it has k columns), "opg" and "opg_mave".
# Where the targets have a leading part (the normal scores of the central
# target, see refine_targets()) the stages run on it alone ("leading_mave",
# "leading_opg", "leading_opg_mave"), and from each of their ends minimum
# average variance steps on all the targets ("..._all"), besides "mave" on
# all the targets from the start: the scores find the directions of the
# regression with the least noise, the indicators then add what only the
# conditional distribution shows (a change of spread).  `ends` names the
# ends wanted (all, by default), each run with the stages it starts from;
# `from` gives ends already reached (a list of list(B, iterations,
# converged) by name) to go on from; `anchors` the rows of the local fits
# (by default anchor_rows() of control$refine_anchors); `tol` and `iter`
# the stopping rule of each stage.
refine_path <- function(Z, moments, B0, k, control, ends = NULL, anchors = NULL, from = list(),
                        tol = control$refine_tol, known = NULL, iter = control$refine_iter) {
  n <- nrow(Z)
  p <- ncol(Z)
  if (is.null(anchors)) anchors <- anchor_rows(n, control$refine_anchors)
  # `known` (an environment, shared by the paths of several starts on the
  # same rows) keeps the ends each kind of step has reached: a stage whose
  # subspace comes within refine_merge of one of them stops there, as the
  # same candidate (the stages from different starts and ends mostly meet
  # in a few places, and the iterations to the tolerance are then spent
  # once).
  stage <- function(step, B, kind) {
    seen <- if (!is.null(known)) known[[kind]]
    # The change of projection of the step before, for the extrapolation
    # (not of the conditional variance steps, whose length rule needs
    # the path it measured).
    previous <- NULL
    for (it in seq_len(iter)) {
      next_B <- step(B)
      change <- if (ncol(B) == k) basis_distance(B, next_B) else NA_real_
      moved <- if (!is.na(change) && kind != "cve") plain_tcrossprod(next_B) - plain_tcrossprod(B)
      B <- next_B
      if (!is.na(change)) {
        if (change < tol) {
          if (!is.null(known)) known[[kind]] <- c(seen, list(B))
          return(list(B = B, iterations = it, converged = TRUE))
        }
        for (end in seen)
          if (basis_distance(B, end) < refine_merge)
            return(list(B = end, iterations = it, converged = TRUE))
        if (!is.null(moved)) {
          ahead <- extrapolated(B, moved, previous)
          B <- ahead$B
          previous <- ahead$previous
        }
      }
    }
    list(B = B, iterations = iter, converged = FALSE)
  }
  # The moment rows are sliced for the exact products once for all the
  # steps that weigh them, where the slices take at most 2^25 doubles.
  sliced <- function(X) if (3 * as.double(nrow(X)) * ncol(X) <= 2^25) sliced_rows(X) else X
  opg_step <- function(moments) {
    weighed <- sliced(moments)
    m <- target_count(moments, p)
    function(B) {
      U <- plain_product(Z, B)
      h <- refine_bandwidth(U, 2 * (p + 1), anchors)
      M <- gradient_outer_products(Z, U, weighed, h, anchors, refine_ridge, m = m)$M
      symmetric_eigen(M)$vectors[, seq_len(max(k, ceiling(ncol(B) / 2))), drop = FALSE]
    }
  }
  # The local fits of a step have k + 1 coefficients: three times that
  # many points' worth of weight.  Five times measured worse on small
  # samples (0.235 against 0.221 on three squares of bench/refined.R, 20
  # replicates), ten times much worse (0.45): the wider kernel blurs the
  # curvature that the slopes must follow.
  mave_step_at <- function(moments) {
    fixed <- sliced(cbind(1, Z, moment_targets(moments, p)))
    function(B) {
      h <- refine_bandwidth(plain_product(Z, B), 3 * (k + 1), anchors)
      mave_step(Z, B, moments, h, anchors, refine_ridge, fixed)
    }
  }
  leading <- attr(moments, "leading")
  q <- (p + 1L) * (p + 2L) / 2L
  lead_moments <- if (!is.null(leading)) moments[, seq_len(q + (p + 1L) * leading), drop = FALSE]
  # The steps, made (and their moments sliced) when first needed.
  steps <- list()
  # Conditional variance steps on the leading targets (the normal scores of
  # a numeric y for the central target) or all of them, at the bandwidth of
  # the start, each stage with its own step length.
  cve_step_at <- function() {
    T <- moment_targets(if (is.null(leading)) moments else lead_moments, p)
    state <- new.env(parent = emptyenv())
    h <- NULL
    function(B) {
      if (is.null(h)) h <<- refine_bandwidth(plain_product(Z, B), 3 * (k + 1), anchors)
      cve_step(Z, B, T, h, anchors, state)
    }
  }
  step_of <- function(kind) {
    if (kind == "cve") return(cve_step_at())
    if (is.null(steps[[kind]]))
      steps[[kind]] <<- switch(kind, mave = mave_step_at(moments), opg = opg_step(moments),
                               lead_mave = mave_step_at(lead_moments),
                               lead_opg = opg_step(lead_moments))
    steps[[kind]]
  }
  # Each end: the stage that reaches it and the end it goes on from (NULL:
  # the start).
  plan <- if (is.null(leading))
    list(mave = list("mave", NULL), opg = list("opg", NULL), opg_mave = list("mave", "opg"),
         cve = list("cve", NULL))
  else
    list(mave = list("mave", NULL), leading_mave = list("lead_mave", NULL),
         leading_opg = list("lead_opg", NULL), leading_opg_mave = list("lead_mave", "leading_opg"),
         leading_mave_all = list("mave", "leading_mave"),
         leading_opg_all = list("mave", "leading_opg"),
         leading_opg_mave_all = list("mave", "leading_opg_mave"),
         cve = list("cve", NULL))
  # Minimum average variance and conditional variance steps need k columns
  # to start from.  The conditional variance stage runs for one direction
  # alone: its local means cost products with the n x p predictors at each
  # step and each halving of its length, which doubled the fit's time at
  # n = 2000 and k = 2 (bench/refined_speed.R), where the local slopes of
  # the other stages serve.
  if (ncol(B0) != k)
    plan <- plan[!names(plan) %in% c("mave", "leading_mave", "leading_mave_all", "cve")]
  if (k > 1L) plan$cve <- NULL
  if (is.null(ends)) ends <- names(plan)
  reached <- from
  reach <- function(name) {
    if (is.null(reached[[name]])) {
      how <- plan[[name]]
      B <- if (is.null(how[[2L]])) B0 else reach(how[[2L]])$B
      reached[[name]] <<- stage(step_of(how[[1L]]), B, how[[1L]])
    }
    reached[[name]]
  }
  out <- lapply(ends, reach)
  names(out) <- ends
  out
}

# The steps of a stage mostly move its subspace along one line by shrinking
# amounts, a geometric series (on the four-index model of bench/refined.R
# at n = 400: changes of projection at a cosine of 0.95-0.99 from one step
# to the next, each 0.7-0.9 times the one before, for 20-40 steps to a
# tolerance of 1e-3).  Where two successive changes D_1, D_2 of the
# projection B B' point the same way (cosine above 0.9) and shrink
# (r = |D_2| / |D_1| < 1), the series' remainder a D_2, a = r / (1 - r)
# (at most refine_extrapolation), is added to the projection, and B becomes
# the orthonormalised columns of (B B' + a D_2) B = B + a D_2 B (one step of
# subspace iteration, which is all a guess needs); the steps then go on
# from there, two of them before the next extrapolation.  A step from a
# point past the end moves back to it, so the end is the steps' own; it is
# reached in about half the steps (the same ends to 0.001 from the three
# starts of that model), and within a stage's ten steps of the search
# where the plain steps stop short of it.  `previous` is D_1 (NULL after an extrapolation); the value is B
# and the D_1 of the next step.
refine_extrapolation <- 4
extrapolated <- function(B, moved, previous) {
  if (is.null(previous)) return(list(B = B, previous = moved))
  size <- sum(moved^2)
  ratio <- sqrt(size / sum(previous^2))
  cosine <- sum(moved * previous) / sqrt(size * sum(previous^2))
  if (!(cosine > 0.9 && ratio < 1)) return(list(B = B, previous = moved))
  a <- min(ratio / (1 - ratio), refine_extrapolation)
  list(B = orthonormal_columns(B + a * plain_product(moved, B)), previous = NULL)
}

# Ends of the refinement within refine_merge of each other in
# basis_distance() are one candidate: the choice between them could move
# the fit by less than that, far below the sampling error of the subspaces
# it chooses among.
refine_merge <- 0.02

# Ridge on the slopes of each local fit, relative to its kernel mass: it
# keeps a neighbourhood that is flat along some direction solvable.
refine_ridge <- 1e-3

# The p x p matrix of the refined fit on directions B: the gradient outer
# products on U = Z B at the bandwidth of the last stage.
refined_matrix <- function(Z, moments, B, control) {
  anchors <- anchor_rows(nrow(Z), control$refine_anchors)
  U <- plain_product(Z, B)
  h <- refine_bandwidth(U, 2 * (ncol(Z) + 1), anchors)
  gradient_outer_products(Z, U, moments, h, anchors, refine_ridge)$M
}
