# The landmark (Nystrom) approximation of the matrix M of the composites.
#
# With A the n x n kernel matrix (A_ij = w_i w_j K_ij: w = y for the mean
# target, whose values weigh the kernel, w = 1 for the central one, whose
# kernel K takes y as a coordinate), the composite is
#   n^2 M = alpha Z'AZ - beta Z' diag(A 1) Z + theta (1'A1) I,
#   alpha = theta^2 + (theta + 1)^2,  beta = 2 theta (theta + 1).
# m landmark rows L stand for all of them through K ~ K_nL K_LL^-1 K_Ln.
# With K_LL + eps I = R'R, G = (w Z)' K_nL, k = K_Ln w and v = K_LL^-1 k:
#   Z'AZ       ~ (G R^-1)(G R^-1)'
#   Z'diag(A1)Z ~ sum_l v_l H_l,  H_l = sum_i w_i K_il z_i z_i'
#   1'A1       ~ k'v
# Every piece is a sum over the rows of a product with a chunk of K_nL, so
# one pass over the rows in chunks gives them all, each chunk a few BLAS
# products, and a set of landmarks grown later adds columns only.  With
# every row a landmark the approximation is the composite itself.

# Bytes of K_nL (with the temporaries that build it) held at once by one
# chunk of rows.
landmark_budget <- 2^27

# The kernel K between the rows a and the landmark rows l, without the
# weights: exp(-(theta |z_a - z_l|^2 + theta_y (y_a - y_l)^2) / 2), the
# y-part for the central target only.  The squared distances come from one
# BLAS product; a rounded negative one is taken as 0.
landmark_kernel <- function(Za, ya, Zl, yl, theta, theta_y, central) {
  e <- tcrossprod(Za, Zl)
  e <- theta * e - (theta / 2) * rowSums(Za^2)
  e <- e - rep((theta / 2) * rowSums(Zl^2), each = nrow(Za))
  e[e > 0] <- 0
  if (central) e <- e - (theta_y / 2) * outer(ya, yl, `-`)^2
  exp(e)
}

# The index pairs (a <= b) of the upper triangle of a p x p matrix, the
# order of the columns of the squares S below.
upper_pairs <- function(p) which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)

# One chunk's sums against the landmark rows l: G (p x m), k (m) and
# Q (p(p+1)/2 x m), Q[ab, l] = sum_i w_i z_ia z_ib K_il.
chunk_sums <- function(rows, Z, y, l, theta, theta_y, central, pairs, progress) {
  Za <- Z[rows, , drop = FALSE]
  w <- if (central) rep(1, length(rows)) else y[rows]
  K <- landmark_kernel(Za, y[rows], Z[l, , drop = FALSE], y[l], theta, theta_y, central)
  wZ <- w * Za
  S <- wZ[, pairs[, 1L], drop = FALSE] * Za[, pairs[, 2L], drop = FALSE]
  out <- list(G = crossprod(wZ, K), k = drop(crossprod(K, w)), Q = crossprod(S, K))
  progress()
  out
}

# The chunks of rows for m landmark columns: consecutive runs of rows, as
# many as the budget allows (at least one row, at most all).
landmark_chunks <- function(n, m, budget = landmark_budget) {
  size <- max(1L, min(n, floor(budget / (8 * 4 * max(m, 1L)))))
  split(seq_len(n), ceiling(seq_len(n) / size))
}

# The sums of all rows against the landmark rows l, chunk by chunk on the
# future plan.  The chunks are added in their order, so the result does not
# depend on the plan.
landmark_sums <- function(Z, y, l, theta, theta_y, central, progress = no_progress,
                          budget = landmark_budget) {
  chunks <- landmark_chunks(nrow(Z), length(l), budget)
  pairs <- upper_pairs(ncol(Z))
  parts <- if (length(chunks) == 1L)
    list(chunk_sums(chunks[[1L]], Z, y, l, theta, theta_y, central, pairs, progress))
  else future.apply::future_lapply(chunks, chunk_sums, Z = Z, y = y, l = l, theta = theta,
                                   theta_y = theta_y, central = central, pairs = pairs,
                                   progress = progress, future.seed = NULL)
  total <- parts[[1L]]
  for (part in parts[-1L]) {
    total$G <- total$G + part$G
    total$k <- total$k + part$k
    total$Q <- total$Q + part$Q
  }
  total
}

# Joins the sums of two sets of landmarks (columns side by side).
join_sums <- function(a, b)
  list(G = cbind(a$G, b$G), k = c(a$k, b$k), Q = cbind(a$Q, b$Q))

# M from the sums over the landmark rows l.  K_LL gets the smallest jitter
# eps I that lets its Cholesky factor be formed (starting near the rounding
# of its entries): a landmark close to another makes K_LL nearly singular,
# and the directions it loses are those the landmarks cannot tell apart.
landmark_matrix <- function(sums, Z, y, l, theta, theta_y, central) {
  n <- nrow(Z)
  p <- ncol(Z)
  m <- length(l)
  KLL <- landmark_kernel(Z[l, , drop = FALSE], y[l], Z[l, , drop = FALSE], y[l], theta, theta_y,
                         central)
  KLL <- (KLL + t(KLL)) / 2
  eps <- 16 * m * .Machine$double.eps
  repeat {
    R <- tryCatch(chol(KLL + diag(eps, m)), error = function(e) NULL)
    if (!is.null(R)) break
    eps <- eps * 16
  }
  X <- backsolve(R, t(sums$G), transpose = TRUE)
  v <- backsolve(R, backsolve(R, sums$k, transpose = TRUE))
  pairs <- upper_pairs(p)
  D <- matrix(0, p, p)
  D[pairs] <- drop(sums$Q %*% v)
  D[pairs[, 2:1, drop = FALSE]] <- D[pairs]
  alpha <- theta^2 + (theta + 1)^2
  beta <- 2 * theta * (theta + 1)
  M <- (alpha * crossprod(X) - beta * D + diag(theta * sum(sums$k * v), p)) / n^2
  M <- (M + t(M)) / 2
  dimnames(M) <- list(colnames(Z), colnames(Z))
  structure(M, landmarks = m)
}

# The approximate M on whitened Z and the coded response y (the values for
# the mean target, the scores or class codes for the central one) with the
# landmark rows l.
landmark_M <- function(Z, y, theta, theta_y, target, l, progress = no_progress,
                       budget = landmark_budget) {
  central <- target == "central"
  sums <- landmark_sums(Z, y, l, theta, theta_y, central, progress, budget)
  landmark_matrix(sums, Z, y, l, theta, theta_y, central)
}
