# The fit's linear algebra in R's own arithmetic, so that its doubles are
# those of the data alone, whatever the BLAS and LAPACK, their threads, the
# process or the plan.
#
# R sends %*% and crossprod() to the BLAS and eigen(), qr() and det() to
# LAPACK (and so to the BLAS).  A threaded BLAS (OpenBLAS) splits the work by
# its thread count, even for a 5 x 5 eigen-problem (its symmetric level-2
# steps have no size threshold), so the same matrix gets results that differ
# in the last bits when only OPENBLAS_NUM_THREADS differs, and another BLAS
# gives others again.  The fit's products, its p x p eigen-decompositions,
# its orthonormal bases, its small determinants and its linear solves come
# from here instead, for the kernel fit and the refined one alike.
#
# Products: R's internal matrix product (options(matprod = "internal")), a
# plain loop summing in long double, the same on every run of a platform.
# The kernel fit's products are of an n x p matrix by a p x p one, small
# beside the kernel's n^2 pairs.  The refined fit's products of the anchors'
# kernel weights with the moment rows, its main cost, go to the BLAS in a
# form whose sums are exact (below: weights_crossprod()).
plain_product <- function(x, y) {
  old <- options(matprod = "internal")
  on.exit(options(old))
  x %*% y
}

plain_crossprod <- function(x, y = x) {
  old <- options(matprod = "internal")
  on.exit(options(old))
  crossprod(x, y)
}

# Eigen-decompositions: cyclic Jacobi rotations in elementwise arithmetic
# (each operation correctly rounded).  The sweeps take the pairs in the
# round-robin order: each round is p / 2 disjoint pairs, whose rotations
# commute and are applied at once as row and column operations on whole
# index vectors, so a sweep costs p - 1 vectorised steps of O(p^2) work.
# Jacobi converges quadratically once the off-diagonal part is small; six to
# ten sweeps are usual.  Each rotation is that of Golub and Van Loan
# (sym.schur2): with tau = (a_qq - a_pp) / (2 a_pq),
# t = sign(tau) / (|tau| + sqrt(1 + tau^2)), c = 1 / sqrt(1 + t^2), s = t c,
# it zeroes a_pq and keeps the angle below pi / 4, which makes the iteration
# stable.  Its accuracy is that of LAPACK's solver (eigenvalues within a few
# eps of the norm, residuals and orthogonality to p eps); its cost, some
# 0.35 ms at p = 5, 3.4 ms at p = 20 and 31 ms at p = 50 (eigen(): 0.02,
# 0.3 and 8 ms), is that of R's interpreter: a tenth to a half more for a
# fit at n = 2000, a few percent from n of some 10000, where the kernel
# matrix of the n rows dominates.
#
# The rounds of the round-robin over 1..p (circle method; a dummy p + 1 for
# odd p is dropped): p - 1 rounds (p for odd p), each a two-column matrix of
# disjoint pairs, together every pair once.
jacobi_rounds <- function(p) {
  key <- as.character(p)
  if (is.null(jacobi_round_cache[[key]])) jacobi_round_cache[[key]] <- make_jacobi_rounds(p)
  jacobi_round_cache[[key]]
}
# The rounds depend on p alone: made once per p in a session.
jacobi_round_cache <- new.env(parent = emptyenv())
make_jacobi_rounds <- function(p) {
  m <- p + p %% 2L
  half <- seq_len(m / 2)
  lapply(seq_len(m - 1L), function(r) {
    # 1 stays; 2..m turn by r - 1 places.
    ring <- c(1L, (seq_len(m - 1L) + r - 2L) %% (m - 1L) + 2L)
    a <- ring[half]
    b <- ring[m + 1L - half]
    keep <- a <= p & b <= p
    cbind(pmin(a, b)[keep], pmax(a, b)[keep])
  })
}

# eigen(S, symmetric = TRUE) for a finite symmetric S, reading only its lower
# triangle as eigen() does: values in decreasing order and, unless
# only.values, the unit eigenvectors in the columns of `vectors` (each sign
# as the iteration gives it).  Off-diagonal entries below eps times the
# Frobenius norm of S are taken for zero; the values are then within a few
# eps of that norm of the exact ones.
symmetric_eigen <- function(S, only.values = FALSE) {
  p <- nrow(S)
  A <- S
  upper <- upper.tri(A)
  A[upper] <- t(A)[upper]
  if (!all(is.finite(A))) stop("infinite or missing values in the matrix", call. = FALSE)
  V <- diag(p)
  tol <- .Machine$double.eps * sqrt(sum(A^2))
  rounds <- if (p > 1L) jacobi_rounds(p) else list()
  for (sweep in seq_len(60L)) {
    rotated <- FALSE
    for (pairs in rounds) {
      aij <- A[pairs]
      turn <- abs(aij) > tol
      if (!any(turn)) next
      rotated <- TRUE
      i <- pairs[turn, 1L]
      j <- pairs[turn, 2L]
      aij <- aij[turn]
      tau <- (A[(j - 1L) * p + j] - A[(i - 1L) * p + i]) / (2 * aij)
      # (Where tau^2 overflows, a_pq is below 1e-154 of the gap: t = 0.)
      tn <- (2 * (tau >= 0) - 1) / (abs(tau) + sqrt(1 + tau^2))
      c <- 1 / sqrt(1 + tn^2)
      s <- tn * c
      Ai <- A[i, , drop = FALSE]
      Aj <- A[j, , drop = FALSE]
      A[i, ] <- c * Ai - s * Aj
      A[j, ] <- s * Ai + c * Aj
      ck <- rep(c, each = p)
      sk <- rep(s, each = p)
      Ai <- A[, i, drop = FALSE]
      Aj <- A[, j, drop = FALSE]
      A[, i] <- ck * Ai - sk * Aj
      A[, j] <- sk * Ai + ck * Aj
      # The rotated pairs are zero by construction.
      A[(j - 1L) * p + i] <- 0
      A[(i - 1L) * p + j] <- 0
      if (!only.values) {
        Vi <- V[, i, drop = FALSE]
        Vj <- V[, j, drop = FALSE]
        V[, i] <- ck * Vi - sk * Vj
        V[, j] <- sk * Vi + ck * Vj
      }
    }
    if (!rotated) break
    # The two triangles, rounded by different operations, made one again.
    A[upper] <- t(A)[upper]
  }
  values <- unname(diag(A))
  o <- order(values, decreasing = TRUE)
  list(values = values[o], vectors = if (!only.values) V[, o, drop = FALSE])
}

# Orthonormal columns spanning those of A (full column rank); the first k
# columns span the first k of A, as qr.Q(qr(A)) does.
orthonormal_columns <- function(A) plain_qr(A)$Q

# A = Q R with orthonormal Q (n x p) and upper triangular R (p x p), for A
# of full column rank, by classical Gram-Schmidt with the projections taken
# twice (twice is enough: Q is orthonormal to rounding and Q R = A to
# rounding relative to A, whatever its condition), the products R's own.
# Unlike the eigen-decomposition of A'A, it does not square the condition
# number of A.
plain_qr <- function(A) {
  p <- ncol(A)
  Q <- A
  R <- matrix(0, p, p)
  old <- options(matprod = "internal")
  on.exit(options(old))
  for (j in seq_len(p)) {
    v <- A[, j]
    if (j > 1L) {
      prev <- seq_len(j - 1L)
      Qp <- Q[, prev, drop = FALSE]
      for (pass in 1:2) {
        c <- crossprod(Qp, v)
        v <- v - drop(Qp %*% c)
        R[prev, j] <- R[prev, j] + c
      }
    }
    R[j, j] <- sqrt(sum(v^2))
    Q[, j] <- v / R[j, j]
  }
  list(Q = Q, R = R)
}

# The inverse of an upper triangular R with a nonzero diagonal, by back
# substitution a row at a time (row i of R^-1 from the rows below it).
upper_inverse <- function(R) {
  p <- nrow(R)
  inv <- matrix(0, p, p)
  for (i in rev(seq_len(p))) {
    row <- numeric(p)
    row[i] <- 1
    if (i < p) {
      below <- (i + 1L):p
      row <- row - drop(plain_product(R[i, below, drop = FALSE], inv[below, , drop = FALSE]))
    }
    inv[i, ] <- row / R[i, i]
  }
  inv
}

# The determinant of a small square matrix by Gaussian elimination with
# partial pivoting (the first largest pivot).
plain_det <- function(A) {
  k <- nrow(A)
  d <- 1
  for (j in seq_len(k)) {
    pivot <- j - 1L + which.max(abs(A[j:k, j]))
    if (A[pivot, j] == 0) return(0)
    if (pivot != j) {
      A[c(j, pivot), ] <- A[c(pivot, j), ]
      d <- -d
    }
    d <- d * A[j, j]
    if (j < k) {
      below <- (j + 1L):k
      f <- A[below, j] / A[j, j]
      A[below, ] <- A[below, , drop = FALSE] - f * rep(A[j, ], each = length(below))
    }
  }
  d
}

# tcrossprod() in R's own arithmetic, as plain_product() and
# plain_crossprod() are.
plain_tcrossprod <- function(x, y = x) {
  old <- options(matprod = "internal")
  on.exit(options(old))
  tcrossprod(x, y)
}

# Solves the symmetric positive-definite systems A_a x_a = b_a of a batch at
# once: A is nb x P x P (only its lower triangle read), b nb x P x m.  The
# Cholesky factor L_a L_a' a column at a time, each column's update of the
# trailing lower triangle and of the right-hand sides (the forward solve)
# one elementwise operation over the whole batch, then the back solve a
# row at a time likewise: some 3 P vectorised steps where a loop of solve()
# calls would be nb calls to LAPACK, and no BLAS.  A system whose pivot is
# not positive, or has lost all its digits (below eps times its diagonal
# entry), is not definite to working precision: its row of `ok` is FALSE
# and its x is zero, as a failed solve() would leave it out.
batched_cholesky_solve <- function(A, b) {
  nb <- dim(A)[1L]
  P <- dim(A)[2L]
  m <- dim(b)[3L]
  # Entry (r, s) of a system at column (s - 1) P + r, entry (r, c) of its
  # right-hand sides at (c - 1) P + r.
  S <- matrix(A, nb)
  y <- matrix(b, nb)
  L <- matrix(0, nb, P)
  ok <- rep(TRUE, nb)
  rhs <- (seq_len(m) - 1L) * P
  for (j in seq_len(P)) {
    pivot <- S[, (j - 1L) * P + j]
    bad <- !(pivot > .Machine$double.eps * A[, j, j])
    ok[bad] <- FALSE
    pivot[bad] <- 1
    root <- sqrt(pivot)
    L[, j] <- root
    yj <- y[, rhs + j, drop = FALSE] / root
    y[, rhs + j] <- yj
    if (j < P) {
      t <- (j + 1L):P
      nt <- length(t)
      lt <- S[, (j - 1L) * P + t, drop = FALSE] / root
      # Column j of L below the diagonal, kept in place of A's.
      S[, (j - 1L) * P + t] <- lt
      r <- rep(seq_len(nt), nt)
      s <- rep(seq_len(nt), each = nt)
      low <- r >= s
      r <- r[low]
      s <- s[low]
      at <- (t[s] - 1L) * P + t[r]
      S[, at] <- S[, at] - lt[, r, drop = FALSE] * lt[, s, drop = FALSE]
      at <- c(outer(t, rhs, `+`))
      y[, at] <- y[, at] - lt[, rep(seq_len(nt), m), drop = FALSE] * yj[, rep(seq_len(m), each = nt), drop = FALSE]
    }
  }
  for (i in rev(seq_len(P))) {
    xi <- y[, rhs + i, drop = FALSE] / L[, i]
    y[, rhs + i] <- xi
    if (i > 1L) {
      above <- seq_len(i - 1L)
      at <- c(outer(above, rhs, `+`))
      # L[i, r] for r < i is column r's entry of row i.
      li <- S[, (above - 1L) * P + i, drop = FALSE]
      y[, at] <- y[, at] - li[, rep(above, m), drop = FALSE] * xi[, rep(seq_len(m), each = i - 1L), drop = FALSE]
    }
  }
  y[!ok, ] <- 0
  list(x = array(y, c(nb, P, m)), ok = ok)
}

# One symmetric positive-definite system A x = b (A P x P, its lower
# triangle read; b P x m) by Cholesky, a column of the factor at a time
# from the columns before it (the products R's own): the batch above with
# one system costs its index arithmetic at every step, this a product.
# NULL where a pivot is not positive or has lost all its digits, as there.
plain_cholesky_solve <- function(A, b) {
  P <- nrow(A)
  b <- as.matrix(b)
  L <- matrix(0, P, P)
  for (j in seq_len(P)) {
    below <- j:P
    v <- A[below, j]
    if (j > 1L) {
      prev <- seq_len(j - 1L)
      v <- v - drop(plain_product(L[below, prev, drop = FALSE], L[j, prev]))
    }
    if (!(v[1L] > .Machine$double.eps * A[j, j])) return(NULL)
    L[below, j] <- v / sqrt(v[1L])
  }
  y <- b
  for (i in seq_len(P)) {
    if (i > 1L) {
      prev <- seq_len(i - 1L)
      y[i, ] <- y[i, ] - drop(plain_product(L[i, prev, drop = FALSE], y[prev, , drop = FALSE]))
    }
    y[i, ] <- y[i, ] / L[i, i]
  }
  for (i in rev(seq_len(P))) {
    if (i < P) {
      after <- (i + 1L):P
      y[i, ] <- y[i, ] - drop(plain_crossprod(L[after, i], y[after, , drop = FALSE]))
    }
    y[i, ] <- y[i, ] / L[i, i]
  }
  y
}

# Products on the BLAS whose doubles do not depend on the BLAS.
#
# A threaded BLAS splits a product by its thread count, and the split
# changes the order of the sums: OpenBLAS 0.3.21 gives crossprod() results
# that differ in the last bits at one and four threads for most shapes with
# an inner dimension from 64 up (bench/blas_threads.R), and another BLAS
# differs again.  A sum of products is the same in every order, though,
# when every product and every partial sum is exact.  The products of the
# refinement's kernel weights with its moment rows (its main cost) are made
# so: the weights are rounded to a grid of 2^-20 (kernel_weights()), and
# the other operand is cut into three slices on a grid per column
# (x = x_1 + x_2 + x_3, x_s a whole multiple of 2^(e - 21 s), 2^e above the
# column's norm), so that a product of a weight and a slice has at most 42
# bits and a sum of up to exact_rows of them fits in the 53 bits of a double
# with a bit to spare.  Each product of the weights with a slice is then
# exact whatever the order, the split and the fused multiply-adds of the
# BLAS, and the three are added in a fixed order (smallest first): the same
# double on every BLAS.  Three slices hold a double to 58 bits or more
# (the grid is at most 5 bits above the largest magnitude over exact_rows
# rows).  A longer inner dimension is cut into blocks of exact_rows, added
# in their order.  The products with few columns on both sides stay in R's
# own arithmetic (plain_crossprod()), where the slices would cost more than
# they save.
exact_rows <- 1024L

# Kernel weights exp(-d2 / (2 h^2)) rounded to whole multiples of
# 2^-kernel_bits: weights below 5e-7 are zero, the rest within 5e-7 of the
# Gaussian's, far below any sampling error.
kernel_bits <- 20L
kernel_weights <- function(d2, h) {
  sigma <- 1.5 * 2^(52 - kernel_bits)
  (exp(-d2 / (2 * h^2)) + sigma) - sigma
}

# The three slices of the columns of B (a list of matrices like B), each
# of at most weight_slice_bits bits on its column's grid.  A zero column
# stays zero.  (x + sigma) - sigma with ulp(sigma) = u rounds x to a whole
# multiple of u exactly, for |x| well below sigma.
weight_slice_bits <- 21L
weight_slices <- function(B) {
  n <- nrow(B)
  norm <- sqrt(colSums(B^2))
  if (!all(is.finite(norm)))
    stop("the operands of an exact product must be finite", call. = FALSE)
  top <- floor(log2(pmax(norm, 2^-900))) + 1
  slices <- vector("list", 3L)
  rest <- B
  for (s in 1:3) {
    sigma <- rep(1.5 * 2^(52 + top - s * weight_slice_bits), each = n)
    part <- (rest + sigma) - sigma
    if (s < 3L) rest <- rest - part
    slices[[s]] <- part
  }
  slices
}

# crossprod(W, B) and W %*% B for kernel weights W (kernel_weights(), at
# most exact_rows along the inner dimension, which the callers block), B
# given as its weight_slices(): the same doubles on every BLAS.
weights_crossprod <- function(W, slices)
  (crossprod(W, slices[[3L]]) + crossprod(W, slices[[2L]])) + crossprod(W, slices[[1L]])
weights_product <- function(W, slices)
  (W %*% slices[[3L]] + W %*% slices[[2L]]) + W %*% slices[[1L]]
