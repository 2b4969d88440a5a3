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
# matrix product of (-2 u_j, |u_j|^2, 1) with (u_i, 1, |u_i|^2).  A
# rounding below zero gives a weight a hair above 1, which is harmless.
squared_distances <- function(U, J, norms) {
  plain_tcrossprod(cbind(-2 * U[J, , drop = FALSE], norms[J], 1), cbind(U, 1, norms))
}

# The weighted moments of the anchors J (one row each): the kernel weights
# on U times the moment rows.  The product is the fit's main cost.  R's own
# product sums in long double along the n points; as crossprod() of the
# n x |J| weights both its operands are read down their columns, which
# takes half the time of the |J| x n weights times the moments.  The
# distances are those of squared_distances(), formed in that orientation
# (the same sums of the same terms).
weighted_moments <- function(U, J, norms, h, moments) {
  d2 <- plain_crossprod(rbind(t(U), 1, norms), rbind(-2 * t(U[J, , drop = FALSE]), norms[J], 1))
  plain_crossprod(exp(-d2 / (2 * h^2)), moments)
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
# weights are formed for `block` anchors at a time: memory O(n (block + p^2)).
# The local fits are on the moments about the anchor (the slope is the
# same, the system better conditioned), all the block's solved at once; an
# anchor whose system is not definite has no gradient.
gradient_outer_products <- function(Z, U, moments, h, anchors, block, ridge) {
  p <- ncol(Z)
  q <- (p + 1L) * (p + 2L) / 2L
  m <- (ncol(moments) - q) / (p + 1L)
  norms <- rowSums(U^2)
  diagonal <- (seq_len(p) - 1L) * p + seq_len(p)
  groups <- split(seq_along(anchors), ceiling(seq_along(anchors) / block))
  mass <- double(length(anchors))
  G <- array(0, c(length(anchors), p, m))
  for (g in groups) {
    J <- anchors[g]
    nb <- length(J)
    am <- anchor_moments(weighted_moments(U, J, norms, h, moments), Z[J, , drop = FALSE], p, m)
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
    G[g, , ] <- batched_cholesky_solve(S, R)$x[, -1L, , drop = FALSE]
    mass[g] <- am$s0
  }
  keep <- mass >= 0.1 * stats::median(mass)
  w <- mass * keep
  M <- matrix(0, p, p)
  for (c in seq_len(m)) {
    Gc <- matrix(G[, , c], length(anchors))
    M <- M + plain_crossprod(Gc * w, Gc)
  }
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
mave_step <- function(Z, B, moments, h, anchors, block, ridge) {
  n <- nrow(Z)
  p <- ncol(Z)
  k <- ncol(B)
  q <- (p + 1L) * (p + 2L) / 2L
  m <- (ncol(moments) - q) / (p + 1L)
  T <- moments[, q + (seq_len(m) - 1L) * (p + 1L) + 1L, drop = FALSE]
  U <- plain_product(Z, B)
  norms <- rowSums(U^2)
  ur <- rep(seq_len(k), k)
  us <- rep(seq_len(k), each = k)
  tk <- rep(seq_len(k), m)
  tm <- rep(seq_len(m), each = k)
  # Column (s - 1) k + r of the u u' part for u_r u_s; (c - 1) k + r of
  # the u t' part for u_r t_c.
  rows <- cbind(1, Z, U[, ur, drop = FALSE] * U[, us, drop = FALSE], T,
                U[, tk, drop = FALSE] * T[, tm, drop = FALSE])
  groups <- split(seq_along(anchors), ceiling(seq_along(anchors) / block))
  sums <- do.call(rbind, lapply(groups, function(g) weighted_moments(U, anchors[g], norms, h, rows)))
  na <- length(anchors)
  Zj <- Z[anchors, , drop = FALSE]
  Uj <- U[anchors, , drop = FALSE]
  s0 <- sums[, 1L]
  S1 <- sums[, 1L + seq_len(p), drop = FALSE]
  st <- sums[, 1L + p + k^2 + seq_len(m), drop = FALSE]
  # Moments about each anchor: sum w (z - z_j), sum w (u - u_j),
  # sum w (u - u_j)(u - u_j)' and sum w (u - u_j) t_c.
  mz <- S1 - s0 * Zj
  mu_raw <- plain_product(S1, B)
  mu <- mu_raw - s0 * Uj
  Suu <- sums[, 1L + p + seq_len(k^2), drop = FALSE] - Uj[, ur, drop = FALSE] * mu_raw[, us, drop = FALSE] -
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
  CF <- matrix(0, n, ncol(per_point))
  for (g in groups) {
    W <- exp(-squared_distances(U, anchors[g], norms) / (2 * h^2))
    CF <- CF + plain_crossprod(W, per_point[g, , drop = FALSE])
  }
  F <- CF[, k^2 + seq_len(k * m), drop = FALSE]
  Q <- matrix(0, n, k)
  for (c in seq_len(m)) Q <- Q + T[, c] * F[, (c - 1L) * k + seq_len(k), drop = FALSE]
  rhs <- plain_crossprod(Z, Q) - plain_crossprod(mz, Da) - plain_crossprod(Zj, Dt)
  # sum_j DD_j S_j over the pairs r <= s of the upper triangle:
  # sum_i c_i z_ir z_is - sum_j DD_j (z_jr S1_js + S1_jr z_js - s0_j z_jr z_js).
  pairs <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  r <- pairs[, 1L]
  s <- pairs[, 2L]
  upper <- plain_crossprod(CF[, seq_len(k^2), drop = FALSE], Z[, r, drop = FALSE] * Z[, s, drop = FALSE]) -
    plain_crossprod(DD, Zj[, r, drop = FALSE] * S1[, s, drop = FALSE] + S1[, r, drop = FALSE] * Zj[, s, drop = FALSE] -
                      s0 * Zj[, r, drop = FALSE] * Zj[, s, drop = FALSE])
  lhs <- matrix(0, k * k, p * p)
  lhs[, (s - 1L) * p + r] <- upper
  lhs[, (r - 1L) * p + s] <- upper
  # sum_j (D_j D_j') (x) S_j from its k^2 x p^2 form: entry (a, b; r, s) at
  # row (a - 1) p + r, column (b - 1) p + s.
  lhs <- aperm(array(lhs, c(k, k, p, p)), c(3L, 1L, 4L, 2L))
  dim(lhs) <- c(p * k, p * k)
  lhs <- (lhs + t(lhs)) / 2
  diag(lhs) <- diag(lhs) + 1e-10 * max(diag(lhs))
  step <- plain_cholesky_solve(lhs, c(rhs))
  orthonormal_columns(if (!is.null(step)) matrix(step, p, k) else B)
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
# conditional distribution shows (a change of spread), and the score of the
# tuning chooses among the seven.
refine_path <- function(Z, moments, B0, k, control) {
  n <- nrow(Z)
  p <- ncol(Z)
  anchors <- anchor_rows(n, control$refine_anchors)
  block <- refine_block(n)
  B <- B0
  stage <- function(step) {
    for (it in seq_len(control$refine_iter)) {
      next_B <- step(B)
      change <- if (ncol(B) == k) basis_distance(B, next_B) else NA_real_
      B <<- next_B
      if (!is.na(change) && change < control$refine_tol)
        return(list(B = B, iterations = it, converged = TRUE))
    }
    list(B = B, iterations = control$refine_iter, converged = FALSE)
  }
  opg_step <- function(moments) function(B) {
    U <- plain_product(Z, B)
    h <- refine_bandwidth(U, 2 * (p + 1), anchors)
    M <- gradient_outer_products(Z, U, moments, h, anchors, block, refine_ridge)$M
    symmetric_eigen(M)$vectors[, seq_len(max(k, ceiling(ncol(B) / 2))), drop = FALSE]
  }
  # The local fits of a step have k + 1 coefficients: three times that
  # many points' worth of weight.  Five times measured worse on small
  # samples (0.235 against 0.221 on three squares of bench/refined.R, 20
  # replicates), ten times much worse (0.45): the wider kernel blurs the
  # curvature that the slopes must follow.
  mave_step_at <- function(moments) function(B) {
    h <- refine_bandwidth(plain_product(Z, B), 3 * (k + 1), anchors)
    mave_step(Z, B, moments, h, anchors, block, refine_ridge)
  }
  stages <- function(moments) {
    ends <- list()
    B <<- B0
    if (ncol(B0) == k) ends$mave <- stage(mave_step_at(moments))
    B <<- B0
    ends$opg <- stage(opg_step(moments))
    ends$opg_mave <- stage(mave_step_at(moments))
    ends
  }
  leading <- attr(moments, "leading")
  if (is.null(leading)) return(stages(moments))
  # No gradient stages on all the targets: at n = 10000 (bench/refined_speed.R)
  # they cost a third of the fit, and over 20 replicates of three kinds of
  # bench/refined.R they changed its error by less than 0.005.
  ends <- list()
  if (ncol(B0) == k) {
    B <- B0
    ends$mave <- stage(mave_step_at(moments))
  }
  q <- (p + 1L) * (p + 2L) / 2L
  lead <- stages(moments[, seq_len(q + (p + 1L) * leading), drop = FALSE])
  names(lead) <- paste0("leading_", names(lead))
  for (end in names(lead)) {
    B <- lead[[end]]$B
    lead[[paste0(end, "_all")]] <- stage(mave_step_at(moments))
  }
  c(ends, lead)
}

# Ridge on the slopes of each local fit, relative to its kernel mass: it
# keeps a neighbourhood that is flat along some direction solvable.
refine_ridge <- 1e-3

# Anchors whose weights are formed at once: about 2^22 doubles of weights.
refine_block <- function(n) max(1L, min(512L, floor(2^22 / n)))

# The p x p matrix of the refined fit on directions B: the gradient outer
# products on U = Z B at the bandwidth of the last stage.
refined_matrix <- function(Z, moments, B, control) {
  anchors <- anchor_rows(nrow(Z), control$refine_anchors)
  U <- plain_product(Z, B)
  h <- refine_bandwidth(U, 2 * (ncol(Z) + 1), anchors)
  gradient_outer_products(Z, U, moments, h, anchors, refine_block(nrow(Z)), refine_ridge)$M
}
