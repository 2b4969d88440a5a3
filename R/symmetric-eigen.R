# The eigen-decomposition of a small symmetric matrix in plain R arithmetic.
#
# eigen() calls LAPACK, whose symmetric solver calls the BLAS; a threaded
# BLAS (OpenBLAS) splits even a 5 x 5 problem's level-2 steps by its thread
# count, so the same matrix gets eigenvectors that differ in the last bits
# when only OPENBLAS_NUM_THREADS differs, and the fit's replicates with it.
# The fit's p x p decompositions come from here instead: cyclic Jacobi
# rotations, which use only R's elementwise arithmetic (each operation
# correctly rounded), so the doubles are those of the matrix alone, whatever
# the BLAS, its threads, the process or the plan.
#
# The sweeps take the pairs in the round-robin order: each round is p / 2
# disjoint pairs, whose rotations commute and are applied at once as row and
# column operations on whole index vectors, so a sweep costs p - 1
# vectorised steps of O(p^2) work.  Jacobi converges quadratically once the
# off-diagonal part is small; six to ten sweeps are usual.  Each rotation is
# that of Golub and Van Loan (sym.schur2): with
# tau = (a_qq - a_pp) / (2 a_pq), t = sign(tau) / (|tau| + sqrt(1 + tau^2)),
# c = 1 / sqrt(1 + t^2), s = t c, the rotation zeroes a_pq and keeps the
# angle below pi / 4, which makes the iteration stable.

# The rounds of the round-robin over 1..p (circle method; a dummy p + 1 for
# odd p is dropped): p - 1 rounds (p for odd p), each a two-column matrix of
# disjoint pairs, together every pair once.
jacobi_rounds <- function(p) {
  m <- p + p %% 2L
  ring <- seq_len(m)
  lapply(seq_len(m - 1L), function(r) {
    pairs <- cbind(ring[seq_len(m / 2)], ring[m + 1L - seq_len(m / 2)])
    ring <<- c(ring[1L], ring[m], ring[2:(m - 1L)])
    pairs <- pairs[pairs[, 1] <= p & pairs[, 2] <= p, , drop = FALSE]
    t(apply(pairs, 1L, sort))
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
      tn <- ifelse(abs(tau) > 1e150, 1 / (2 * tau),
                   ifelse(tau >= 0, 1, -1) / (abs(tau) + sqrt(1 + tau^2)))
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
  values <- diag(A)
  o <- order(values, decreasing = TRUE)
  list(values = values[o], vectors = if (!only.values) V[, o, drop = FALSE])
}
