# Points far from the origin relative to their spread, and theta past the
# range where the weights ~ 2 theta^2 are doubles: the reduction keeps the
# accuracy of the pairwise formula, and its value where that is finite.

# The reduction summed over all pairs of points in plain double, forming
# (theta+1) x_i - theta x_j as x_i + theta (x_i - x_j), for a symmetric A.
reduction_by_pairs <- function(X, A, theta) {
  d <- ncol(X)
  P <- lapply(seq_len(d), function(a) X[, a] + theta * outer(X[, a], X[, a], "-"))
  M <- matrix(0, d, d)
  for (a in seq_len(d)) for (b in seq_len(d)) M[a, b] <- sum(A * P[[a]] * t(P[[b]]))
  (M + diag(theta * sum(A), d)) / nrow(X)^2
}

test_that("clouds far from the origin are reduced as accurately as pair by pair", {
  skip_if(under_memcheck(), "valgrind computes R's long double sums in double precision")
  # The clouds of far_clouds() (helper-cases.R): the points as given cancel
  # in the sums over pairs by a factor of up to 1e12.
  for (cloud in far_clouds()) {
    X <- cloud$X; y <- cloud$y; theta <- cloud$theta
    A <- Afc(X, y, theta, 1)
    exact <- reduction_exact(X, A, theta, 1, identity_term = TRUE)
    by_pairs <- normwise_error(reduction_by_pairs(X, A, theta), exact)
    M <- IplusMnorm(X, A, theta)
    expect_lt(normwise_error(M, exact), 10 * max(by_pairs, .Machine$double.eps), label = cloud$label)
    # A stored matrix that is not symmetric: its skew enters the reduction of
    # the centred points, and the definition in double-double precision is met as
    # closely.
    B <- A * cloud$skew
    exact_B <- reduction_exact(X, B, theta, 1, identity_term = TRUE)
    expect_lt(normwise_error(IplusMnorm(X, B, theta), exact_B),
              10 * max(by_pairs, .Machine$double.eps), label = paste(cloud$label, "asymmetric"))
  }
})

test_that("past theta ~ 9.5e153 the reduction stays finite where the formula is", {
  # Every off-diagonal kernel value is 0 at such theta, so the reduction is
  # (X' diag(K(l, l)) X s + s theta sum(diag K) I) / n^2; the points near
  # (5, 5) also take the centred path.
  set.seed(17)
  n <- 40
  clouds <- list(spread = matrix(rnorm(n * 3), n), offset = 5 + matrix(rnorm(n * 3), n) * 0.1)
  for (name in names(clouds)) {
    X <- clouds[[name]]
    y <- rnorm(n)
    for (theta in c(9e153, 9.5e153, 1e200, 1e308)) {
      label <- sprintf("%s, theta = %g", name, theta)
      # From theta ~ 1e304 the scaled sums are subnormal, with fewer bits.
      tol <- if (theta > 1e304) 1e-10 else 1e-15
      want_fc <- crossprod(X) / n^2 + diag(theta / n, 3)
      expect_equal(vecMfcn(X, y, theta, 1), want_fc, tolerance = tol, label = label)
      expect_equal(IplusMnorm(X, Afc(X, y, theta, 1), theta, 2), 2 * want_fc, tolerance = tol,
                   label = label)
      expect_equal(Mnorm(X, Afc(X, y, theta, 1), theta), crossprod(X) / n^2, tolerance = tol,
                   label = label)
      want_fm <- crossprod(X, y^2 * X) / n^2 + diag(theta / n^2 * sum(y^2), 3)
      expect_equal(vecMfmn(X, y, theta), want_fm, tolerance = tol, label = label)
    }
  }
})
