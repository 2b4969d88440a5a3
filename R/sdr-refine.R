# The refined fit: from starting directions to those that local-linear
# smoothing on the current sufficient predictors sees (refined outer
# products of gradients).  Everything here works on the whitened predictors
# Z (n x p) and on a matrix of targets, functions of the response whose
# regressions on Z the directions must explain.

# The functions of the coded response whose gradients are pooled: for the
# mean target y itself; for the central target the indicators of y at or
# below its deciles (so that a change of spread is seen as well as a change
# of level); for a factor one indicator per class.  Each column is scaled
# to unit variance so that every function weighs alike.
refine_targets <- function(y, target, classes) {
  T <- tuning_targets(y, target, classes)
  s <- apply(T, 2L, stats::sd)
  T <- T[, s > 0, drop = FALSE]
  sweep(sweep(T, 2L, colMeans(T)), 2L, s[s > 0], `/`)
}

# The products of the columns of (1, Z) pairwise (the upper triangle of
# v v', v = (1, z), row by row) and of (1, Z) with each target: one row per
# point, so that the weighted moments of a block of anchors are one matrix
# product of the block's weights with this n x (q + (p + 1) m) matrix.
local_moment_rows <- function(Z, T) {
  V <- cbind(1, Z)
  upper <- which(upper.tri(diag(ncol(V)), diag = TRUE), arr.ind = TRUE)
  cbind(V[, upper[, 1L], drop = FALSE] * V[, upper[, 2L], drop = FALSE],
        do.call(cbind, lapply(seq_len(ncol(T)), function(c) V * T[, c])))
}

# Rows used as anchors of the local regressions: all of them up to
# `anchors`, beyond that an evenly spaced subset (no random numbers, so the
# fit is the same on every plan).
anchor_rows <- function(n, anchors) {
  if (n <= anchors) return(seq_len(n))
  unique(round(seq(1, n, length.out = anchors)))
}

# The gradients of the local-linear regressions of the targets on z at each
# anchor j, with weights exp(-|u_i - u_j|^2 / (2 h^2)) on the sufficient
# predictors U = Z B.  Returns the p x p average of the outer products of
# the gradients (each anchor weighted by its kernel mass, anchors with less
# than a tenth of the median mass trimmed) and the median mass.  The
# weights are formed for `block` anchors at a time: memory O(n (block + p^2)).
gradient_outer_products <- function(Z, U, moments, h, anchors, block, ridge) {
  n <- nrow(Z)
  p <- ncol(Z)
  q <- (p + 1L) * (p + 2L) / 2L
  m <- (ncol(moments) - q) / (p + 1L)
  upper <- upper.tri(diag(p + 1L), diag = TRUE)
  norms <- rowSums(U^2)
  M <- matrix(0, p, p)
  mass <- double(length(anchors))
  G <- vector("list", length(anchors))
  groups <- split(seq_along(anchors), ceiling(seq_along(anchors) / block))
  for (g in groups) {
    J <- anchors[g]
    d2 <- pmax(outer(norms[J], norms, `+`) - 2 * tcrossprod(U[J, , drop = FALSE], U), 0)
    sums <- exp(-d2 / (2 * h^2)) %*% moments
    for (a in seq_along(J)) {
      S <- matrix(0, p + 1L, p + 1L)
      S[upper] <- sums[a, seq_len(q)]
      S <- S + t(S) - diag(diag(S))
      R <- matrix(sums[a, q + seq_len((p + 1L) * m)], p + 1L, m)
      s0 <- S[1L, 1L]
      # The moments about the anchor: the slope is the same, the system
      # better conditioned.
      zj <- c(1, Z[J[a], ])
      shift <- diag(p + 1L)
      shift[1L, -1L] <- -Z[J[a], ]
      Sc <- crossprod(shift, S %*% shift)
      Rc <- crossprod(shift, R)
      diag(Sc)[-1L] <- diag(Sc)[-1L] + ridge * s0
      coef <- tryCatch(solve(Sc, Rc), error = function(e) NULL)
      mass[g[a]] <- s0
      G[[g[a]]] <- if (is.null(coef)) matrix(0, p, m) else coef[-1L, , drop = FALSE]
    }
  }
  keep <- mass >= 0.1 * stats::median(mass)
  w <- mass * keep
  for (a in which(keep)) M <- M + w[a] * tcrossprod(G[[a]])
  list(M = (M + t(M)) / (2 * sum(w)), mass = stats::median(mass))
}

# The bandwidth on k sufficient predictors of unit variance: the normal
# reference (4 / (k + 2))^(1 / (k + 4)) n^(-1 / (k + 4)), widened where it
# leaves the median anchor fewer than `min_mass` points' worth of weight
# (a local regression on p + 1 coefficients needs a few times p + 1
# points).  The mass of a Gaussian kernel of width h at a point of a
# standard normal cloud in k dimensions is about n (h^2 / (1 + h^2))^(k/2)
# at its centre; the search starts there and is checked on the data.
refine_bandwidth <- function(U, min_mass, anchors) {
  n <- nrow(U)
  k <- ncol(U)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  mass_at <- function(h) {
    J <- anchors[seq(1L, length(anchors), length.out = min(length(anchors), 200L))]
    norms <- rowSums(U^2)
    d2 <- pmax(outer(norms[J], norms, `+`) - 2 * tcrossprod(U[J, , drop = FALSE], U), 0)
    stats::median(rowSums(exp(-d2 / (2 * h^2))))
  }
  if (mass_at(h) >= min_mass) return(h)
  lo <- h
  hi <- h
  while (mass_at(hi) < min_mass && hi < 1e3) hi <- hi * 2
  for (i in 1:20) {
    mid <- (lo + hi) / 2
    if (mass_at(mid) < min_mass) lo <- mid else hi <- mid
  }
  hi
}

# Distance between the subspaces of two orthonormal p x k bases,
# ||P_a - P_b||_F / sqrt(2 k): 0 when equal, 1 when orthogonal.
basis_distance <- function(a, b) {
  k <- ncol(a)
  sqrt(max(0, 2 * k - 2 * sum(crossprod(a, b)^2)) / (2 * k))
}

# The refinement from a start: B0 (p x k0, orthonormal columns; k0 = p for
# the full-dimensional start), iterated to B_{t+1} = the leading k
# eigenvectors of the gradient outer products on U = Z B_t.  Stops when
# successive subspaces are within `tol` in basis_distance, or after
# `max_iter` iterations.
refine_from <- function(Z, moments, B0, k, control) {
  n <- nrow(Z)
  p <- ncol(Z)
  anchors <- anchor_rows(n, control$anchors)
  B <- B0
  change <- NA_real_
  converged <- FALSE
  for (it in seq_len(control$max_iter)) {
    U <- Z %*% B
    h <- refine_bandwidth(U, control$min_mass * (p + 1), anchors)
    opg <- gradient_outer_products(Z, U, moments, h, anchors, control$block, control$ridge)
    e <- eigen(opg$M, symmetric = TRUE)
    B_new <- e$vectors[, seq_len(k), drop = FALSE]
    if (ncol(B) == k) {
      change <- basis_distance(B, B_new)
      converged <- change < control$tol
    }
    B <- B_new
    if (converged) break
  }
  list(B = B, M = opg$M, values = e$values, vectors = e$vectors, iterations = it,
       change = change, converged = converged, bandwidth = h)
}

# Starting directions: the kernel fit's first k, a full-dimensional
# gradient start (the identity: the first step smooths on all of z), and
# least squares (the leading k directions of the regression coefficients of
# the targets on z, completed by the kernel directions where they span
# fewer than k).
refine_starts <- function(Z, T, kernel_vectors, k) {
  p <- ncol(Z)
  kernel <- kernel_vectors[, seq_len(k), drop = FALSE]
  coefs <- crossprod(Z, T) / (nrow(Z) - 1)
  s <- svd(coefs)
  r <- sum(s$d > 1e-8 * max(s$d))
  ls <- s$u[, seq_len(min(r, k)), drop = FALSE]
  if (ncol(ls) < k) {
    rest <- kernel_vectors - ls %*% crossprod(ls, kernel_vectors)
    ls <- cbind(ls, svd(rest)$u[, seq_len(k - ncol(ls)), drop = FALSE])
  }
  list(kernel = kernel, gradient = diag(p), least_squares = ls)
}

# One step of minimum average variance estimation on the current
# directions B: at each anchor j a local-linear fit of the targets on
# B'(z - z_j) (k + 1 coefficients: a_j and the slopes D_j, k x m), then the
# B that minimises sum_j sum_i w_ij |t_i - a_j - D_j' B'(z_i - z_j)|^2, a
# least-squares problem in vec(B) whose normal equations are
# sum_j (D_j D_j') (x) S_j vec(B) = sum_j vec(X_j D_j'), with
# S_j = sum_i w_ij (z_i - z_j)(z_i - z_j)' and
# X_j = sum_i w_ij (z_i - z_j)(t_i - a_j)'.  All of it comes from the same
# weighted moments of (1, z) and (1, z) t' as the gradients.
mave_step <- function(Z, B, moments, h, anchors, block, ridge) {
  n <- nrow(Z)
  p <- ncol(Z)
  k <- ncol(B)
  q <- (p + 1L) * (p + 2L) / 2L
  m <- (ncol(moments) - q) / (p + 1L)
  upper <- upper.tri(diag(p + 1L), diag = TRUE)
  U <- Z %*% B
  norms <- rowSums(U^2)
  lhs <- matrix(0, p * k, p * k)
  rhs <- matrix(0, p, k)
  mass <- double(length(anchors))
  parts <- vector("list", length(anchors))
  groups <- split(seq_along(anchors), ceiling(seq_along(anchors) / block))
  for (g in groups) {
    J <- anchors[g]
    d2 <- pmax(outer(norms[J], norms, `+`) - 2 * tcrossprod(U[J, , drop = FALSE], U), 0)
    sums <- exp(-d2 / (2 * h^2)) %*% moments
    for (a in seq_along(J)) {
      S <- matrix(0, p + 1L, p + 1L)
      S[upper] <- sums[a, seq_len(q)]
      S <- S + t(S) - diag(diag(S))
      R <- matrix(sums[a, q + seq_len((p + 1L) * m)], p + 1L, m)
      zj <- Z[J[a], ]
      C <- cbind(-zj, diag(p))
      A <- rbind(c(1, double(p)), cbind(-crossprod(B, zj), t(B)))
      Su <- A %*% S %*% t(A)
      diag(Su)[-1L] <- diag(Su)[-1L] + ridge * Su[1L, 1L]
      coef <- tryCatch(solve(Su, A %*% R), error = function(e) NULL)
      mass[g[a]] <- S[1L, 1L]
      if (is.null(coef)) next
      D <- coef[-1L, , drop = FALSE]
      Sj <- C %*% S %*% t(C)
      Xj <- C %*% R - tcrossprod(C %*% S[, 1L], coef[1L, ])
      parts[[g[a]]] <- list(DD = tcrossprod(D), Sj = Sj, XD = Xj %*% t(D))
    }
  }
  keep <- mass >= 0.1 * stats::median(mass) & !vapply(parts, is.null, NA)
  for (a in which(keep)) {
    lhs <- lhs + kronecker(parts[[a]]$DD, parts[[a]]$Sj)
    rhs <- rhs + parts[[a]]$XD
  }
  diag(lhs) <- diag(lhs) + 1e-10 * max(diag(lhs))
  Bn <- matrix(solve(lhs, c(rhs)), p, k)
  qr.Q(qr(Bn))
}

refine_mave <- function(Z, moments, B0, k, control) {
  n <- nrow(Z)
  p <- ncol(Z)
  anchors <- anchor_rows(n, control$anchors)
  B <- B0
  if (ncol(B) != k) B <- refine_from(Z, moments, B0, k, modifyList(control, list(max_iter = 1L)))$B
  converged <- FALSE
  change <- NA_real_
  for (it in seq_len(control$max_iter)) {
    U <- Z %*% B
    h <- refine_bandwidth(U, control$min_mass_mave * (k + 1), anchors)
    B_new <- mave_step(Z, B, moments, h, anchors, control$block, control$ridge)
    change <- basis_distance(B, B_new)
    B <- B_new
    if (change < control$tol) { converged <- TRUE; break }
  }
  list(B = B, iterations = it, change = change, converged = converged, bandwidth = h)
}
