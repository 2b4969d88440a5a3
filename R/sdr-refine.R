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
  unique(round(seq(1, n, length.out = max(2L, anchors %/% 2L))))
}

# Squared distances between the rows J of U and all rows (|J| x n), as one
# matrix product of (-2 u_j, |u_j|^2, 1) with (u_i, 1, |u_i|^2).  A
# rounding below zero gives a weight a hair above 1, which is harmless.
squared_distances <- function(U, J, norms) {
  tcrossprod(cbind(-2 * U[J, , drop = FALSE], norms[J], 1), cbind(U, 1, norms))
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
    d2 <- squared_distances(U, J, norms)
    sums <- exp(-d2 / (2 * h^2)) %*% moments
    for (a in seq_along(J)) {
      S <- matrix(0, p + 1L, p + 1L)
      S[upper] <- sums[a, seq_len(q)]
      S <- S + t(S) - diag(diag(S))
      R <- matrix(sums[a, q + seq_len((p + 1L) * m)], p + 1L, m)
      s0 <- S[1L, 1L]
      # The moments about the anchor: the slope is the same, the system
      # better conditioned.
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
# leaves the median anchor less than `min_mass` points' worth of weight (a
# local regression on q coefficients needs a few times q points).  The
# mass is read on up to 100 of the anchors; the widening is a bisection on
# log h to 1 %.
refine_bandwidth <- function(U, min_mass, anchors) {
  n <- nrow(U)
  k <- ncol(U)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  J <- anchors[unique(round(seq(1, length(anchors), length.out = min(length(anchors), 100L))))]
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
  sqrt(max(0, 2 * k - 2 * sum(crossprod(a, b)^2)) / (2 * k))
}

# One step of minimum average variance estimation on the current
# directions B: at each anchor j a local-linear fit of the targets on
# B'(z - z_j) (k + 1 coefficients: a_j and the slopes D_j, k x m), then the
# B that minimises sum_j sum_i w_ij |t_i - a_j - D_j' B'(z_i - z_j)|^2, a
# least-squares problem in vec(B) whose normal equations are
# sum_j (D_j D_j') (x) S_j vec(B) = sum_j vec(X_j D_j'), with
# S_j = sum_i w_ij (z_i - z_j)(z_i - z_j)' and
# X_j = sum_i w_ij (z_i - z_j)(t_i - a_j)'.  All of it comes from the same
# weighted moments of (1, z) and (1, z) t' as the gradients; the local fits
# have k + 1 coefficients where the gradients have p + 1, which is what
# makes the step work on small samples.
mave_step <- function(Z, B, moments, h, anchors, block, ridge) {
  p <- ncol(Z)
  k <- ncol(B)
  q <- (p + 1L) * (p + 2L) / 2L
  m <- (ncol(moments) - q) / (p + 1L)
  # Positions in a row of `moments` of the entries (r, s) of the second
  # moments of z (r, s in 1..p) and of z with the targets.
  tri <- matrix(0L, p + 1L, p + 1L)
  tri[upper.tri(tri, diag = TRUE)] <- seq_len(q)
  tri <- pmax(tri, t(tri))
  z1 <- tri[1L, -1L]
  zz <- c(tri[-1L, -1L])
  zt <- q + outer(2:(p + 1L), (seq_len(m) - 1L) * (p + 1L), `+`)
  t1 <- q + (seq_len(m) - 1L) * (p + 1L) + 1L
  BB <- kronecker(B, B)
  pairs_p <- cbind(rep(seq_len(p), p), rep(seq_len(p), each = p))
  U <- Z %*% B
  norms <- rowSums(U^2)
  lhs <- matrix(0, k * k, p * p)
  rhs <- matrix(0, p, k)
  blocks <- lapply(split(seq_along(anchors), ceiling(seq_along(anchors) / block)), function(g) {
    J <- anchors[g]
    d2 <- squared_distances(U, J, norms)
    sums <- exp(-d2 / (2 * h^2)) %*% moments
    list(J = J, sums = sums)
  })
  mass <- unlist(lapply(blocks, function(b) b$sums[, 1L]))
  floor_mass <- 0.1 * stats::median(mass)
  for (b in blocks) {
    J <- b$J
    sums <- b$sums
    nb <- length(J)
    Zj <- Z[J, , drop = FALSE]
    s0 <- sums[, 1L]
    # Moments about each anchor: sum w (z - z_j), sum w (z - z_j)(z - z_j)',
    # sum w (z - z_j) t_c and sum w t_c.
    raw_mz <- sums[, z1, drop = FALSE]
    mz <- raw_mz - s0 * Zj
    Sc <- sums[, zz, drop = FALSE] - Zj[, pairs_p[, 1L], drop = FALSE] * raw_mz[, pairs_p[, 2L], drop = FALSE] -
      raw_mz[, pairs_p[, 1L], drop = FALSE] * Zj[, pairs_p[, 2L], drop = FALSE] +
      s0 * Zj[, pairs_p[, 1L], drop = FALSE] * Zj[, pairs_p[, 2L], drop = FALSE]
    st <- sums[, t1, drop = FALSE]
    Xt <- lapply(seq_len(m), function(c) sums[, zt[, c], drop = FALSE] - Zj * st[, c])
    # The local fits on (1, B'(z - z_j)).
    mu <- mz %*% B
    Suu <- Sc %*% BB
    Ru <- lapply(Xt, function(X) X %*% B)
    a <- matrix(0, nb, m)
    D <- array(0, c(nb, k, m))
    ok <- s0 >= floor_mass
    for (j in which(ok)) {
      Su <- rbind(c(s0[j], mu[j, ]), cbind(mu[j, ], matrix(Suu[j, ], k, k)))
      diag(Su)[-1L] <- diag(Su)[-1L] + ridge * s0[j]
      R <- rbind(st[j, ], vapply(Ru, function(r) r[j, ], double(k)))
      coef <- tryCatch(solve(Su, R), error = function(e) NULL)
      if (is.null(coef)) {
        ok[j] <- FALSE
        next
      }
      a[j, ] <- coef[1L, ]
      D[j, , ] <- coef[-1L, ]
    }
    D[!ok, , ] <- 0
    DD <- matrix(0, nb, k * k)
    for (c in seq_len(m)) {
      Dc <- D[, , c, drop = FALSE]
      dim(Dc) <- c(nb, k)
      DD <- DD + Dc[, rep(seq_len(k), k), drop = FALSE] * Dc[, rep(seq_len(k), each = k), drop = FALSE]
      rhs <- rhs + crossprod(Xt[[c]] - mz * a[, c], Dc)
    }
    lhs <- lhs + crossprod(DD, Sc)
  }
  # sum_j (D_j D_j') (x) S_j from its k^2 x p^2 form: entry (a, b; r, s) at
  # row (a - 1) p + r, column (b - 1) p + s.
  lhs <- aperm(array(lhs, c(k, k, p, p)), c(3L, 1L, 4L, 2L))
  dim(lhs) <- c(p * k, p * k)
  lhs <- (lhs + t(lhs)) / 2
  diag(lhs) <- diag(lhs) + 1e-10 * max(diag(lhs))
  B_new <- tryCatch(matrix(solve(lhs, c(rhs)), p, k), error = function(e) B)
  qr.Q(qr(B_new))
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
# target, see refine_targets()) the same stages run on it alone as well
# ("leading_mave", "leading_opg", "leading_opg_mave"), and from each of
# their ends minimum average variance steps on all the targets ("..._all"):
# the scores find the directions of the regression with the least noise,
# the indicators then add what only the conditional distribution shows (a
# change of spread), and the score of the tuning chooses among the nine.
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
    U <- Z %*% B
    h <- refine_bandwidth(U, 2 * (p + 1), anchors)
    M <- gradient_outer_products(Z, U, moments, h, anchors, block, refine_ridge)$M
    eigen(M, symmetric = TRUE)$vectors[, seq_len(max(k, ceiling(ncol(B) / 2))), drop = FALSE]
  }
  # The local fits of a step have k + 1 coefficients: three times that
  # many points' worth of weight.  Five times measured worse on small
  # samples (0.235 against 0.221 on three squares of bench/refined.R, 20
  # replicates), ten times much worse (0.45): the wider kernel blurs the
  # curvature that the slopes must follow.
  mave_step_at <- function(moments) function(B) {
    h <- refine_bandwidth(Z %*% B, 3 * (k + 1), anchors)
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
  ends <- stages(moments)
  leading <- attr(moments, "leading")
  if (is.null(leading)) return(ends)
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
  U <- Z %*% B
  h <- refine_bandwidth(U, 2 * (ncol(Z) + 1), anchors)
  gradient_outer_products(Z, U, moments, h, anchors, refine_block(nrow(Z)), refine_ridge)$M
}
