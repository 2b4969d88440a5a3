# Mnorm and IplusMnorm: the normalised d x d reduction of a kernel matrix.
# (Empty and refused sizes, non-finite scalars, and inputs left as they were:
# test-hostile.R.)

test_that("the one-point case is exact", {
  X <- matrix(c(2, 3), 1)
  expect_identical(Mnorm(X, matrix(5), 0.7), matrix(c(20, 30, 30, 45), 2))
  expect_identical(IplusMnorm(X, matrix(5), 0.7), matrix(c(23.5, 30, 30, 48.5), 2))
})

test_that("any A gives an exactly symmetric M, its lower triangle only through the totals", {
  set.seed(11)
  for (n in c(2, 64, 65, 200)) {
    X <- matrix(rnorm(n * 3), n)
    A <- matrix(rnorm(n * n), n)
    for (f in list(Mnorm, IplusMnorm)) {
      M <- f(X, A, 0.7, 1.5)
      expect_identical(M, t(M))
    }
    expect_equal(Mnorm(X, A, 0.7, 1.5), reduction_by_definition(X, A, 0.7, 1.5), tolerance = 1e-13)
    expect_equal(IplusMnorm(X, A, 0.7, 1.5),
                 reduction_by_definition(X, A, 0.7, 1.5, identity_term = TRUE), tolerance = 1e-13)
  }
})

test_that("scale and theta = 0", {
  set.seed(12)
  n <- 130
  X <- matrix(rnorm(n * 4), n)
  A <- Afc(X, rnorm(n), 0.3, 1)
  for (f in list(Mnorm, IplusMnorm)) {
    expect_identical(f(X, A, 3, 2), 2 * f(X, A, 3, 1))
    expect_identical(f(X, A, 3, 0), matrix(0, 4, 4))
  }
  expect_equal(Mnorm(X, A, 0), crossprod(X, A %*% X) / n^2, tolerance = 1e-14)
  expect_identical(IplusMnorm(X, A, 0), Mnorm(X, A, 0))
})

test_that("non-finite values spread to the entries they reach", {
  set.seed(13)
  n <- 70
  X <- matrix(rnorm(n * 3), n)
  A <- Afc(X, rnorm(n), 0.5, 1)
  Xn <- X; Xn[40, 2] <- NaN
  reached <- row(diag(3)) == 2 | col(diag(3)) == 2
  expect_identical(is.nan(Mnorm(Xn, A, 0.7)), reached)
  An <- A; An[50, 3] <- NaN  # below the diagonal: only a column total sees it
  expect_true(all(is.nan(Mnorm(X, An, 0.7))))
  Ai <- A; Ai[3, 50] <- Inf
  expect_false(any(is.finite(IplusMnorm(X, Ai, 0.7))))
})

test_that("at least as accurate as the plain-R form", {
  skip_if(under_memcheck(), "valgrind computes R's long double sums in double precision")
  # Against a double-double evaluation, on clouds of mixed scale and
  # offset, kernel matrices and matrices of mixed sign and scale, symmetric
  # or not.  The plain form is the closed form for a symmetric A and the
  # definition itself otherwise.
  set.seed(14)
  cloud <- function(n, d) {
    matrix(rnorm(n * d), n) %*% diag(10^runif(d, -2, 2), d) + rep(runif(d, -3, 3), each = n)
  }
  mixed <- function(n) matrix(rnorm(n * n) * 10^runif(n * n, -2, 2), n)
  kinds <- c("kernel", "mixed", "asymmetric")
  cases <- expand.grid(n = c(1, 5, 63, 64, 65, 300, 1000), d = c(1, 4, 30),
                       theta = c(0, 0.7, 3), kind = kinds, stringsAsFactors = FALSE)
  cases <- cases[!(cases$n == 1000 & cases$d == 30), ]
  # The largest n whose pair sums run compensated: three tiles.
  cases <- rbind(cases, expand.grid(n = 128, d = c(1, 4), theta = c(0.7, 3),
                                    kind = kinds[2:3], stringsAsFactors = FALSE))
  # Many coordinates: the d x d product in blocks, on both sides of n = 128.
  cases <- rbind(cases, expand.grid(n = c(65, 300), d = 100, theta = 0.7, kind = kinds,
                                    stringsAsFactors = FALSE),
                 expand.grid(n = 65, d = 300, theta = 3, kind = kinds, stringsAsFactors = FALSE))
  errors <- t(vapply(seq_len(nrow(cases)), function(r) {
    n <- cases$n[r]; d <- cases$d[r]; theta <- cases$theta[r]
    X <- cloud(n, d)
    A <- switch(cases$kind[r],
                kernel = Afc(scale(X), rnorm(n), 1 / d, 1),
                mixed = { B <- mixed(n); (B + t(B)) / 2 },
                asymmetric = mixed(n))
    exact <- reduction_exact(X, A, theta, 1, identity_term = TRUE)
    M <- IplusMnorm(X, A, theta)
    closed <- normwise_error(reduction_closed_form(X, A, theta, 1, identity_term = TRUE), exact)
    plain <- if (cases$kind[r] == "asymmetric") {
      normwise_error(reduction_by_definition(X, A, theta, 1, identity_term = TRUE), exact)
    } else closed
    c(ours = normwise_error(M, exact), plain = plain, closed = closed,
      rounded = all(M == exact$hi))
  }, numeric(4)))
  table <- function(rows) {
    paste(capture.output(cbind(cases, errors)[rows, ]), collapse = "\n")
  }
  # Never behind the closed form in R.  (For an asymmetric A that form
  # computes another matrix; the definition evaluated in R is the fair
  # comparison there, and it is held to the bounds below.)
  expect_false(any(errors[, "ours"] > errors[, "closed"]),
               info = table(errors[, "ours"] > errors[, "closed"]))
  # Up to n = 128 every sum is compensated and M comes out correctly rounded
  # (but for the rarest ties): never behind, whatever the plain form's luck.
  small <- cases$n <= 128
  expect_true(all(errors[small, "rounded"] == 1), info = table(small & errors[, "rounded"] == 0))
  worse <- errors[, "ours"] > errors[, "plain"]
  expect_false(any(worse & small), info = table(worse & small))
  # Beyond, the pair sums round in runs shorter than the plain form's sums,
  # and its column totals run in long double: ahead in most cases, never far
  # behind.
  ratio <- errors[, "ours"] / pmax(errors[, "plain"], .Machine$double.eps / 2)
  expect_lt(median(ratio[!small]), 0.5)
  behind <- errors[, "ours"] > pmax(2 * errors[, "plain"], 4 * .Machine$double.eps)
  expect_false(any(behind), info = table(behind))
})
