# vecMfmn and vecMfcn: the reduction of a kernel matrix that is never formed.

test_that("each composite equals the kernel matrix followed by IplusMnorm, bit for bit", {
  # n = 256: the stored matrix's columns lie a multiple of 2 KiB apart, and
  # the reduction reads its tiles from a copy.
  cases <- expand.grid(n = c(1, 2, 63, 64, 65, 128, 129, 256, 2100), d = c(1, 4, 12),
                       theta = c(0, 0.7))
  for (r in seq_len(nrow(cases))) {
    n <- cases$n[r]; d <- cases$d[r]; theta <- cases$theta[r]
    if (n == 2100 && d != 4) next
    p <- random_cloud(n, d)
    label <- sprintf("n = %d, d = %d, theta = %g", n, d, theta)
    expect_identical(vecMfmn(p$X, p$y, theta),
                     IplusMnorm(p$X, Afm(p$X, p$y, theta), theta), label = label)
    expect_identical(vecMfcn(p$X, p$y, theta, 0.6),
                     IplusMnorm(p$X, Afc(p$X, p$y, theta, 0.6), theta), label = label)
  }
})

test_that("closed forms: one point, theta = 0, and the general sum", {
  x0 <- c(1.5, -2, 0.25)
  X <- matrix(x0, 1)
  expect_equal(vecMfmn(X, 3, 0.7), 9 * (tcrossprod(x0) + diag(0.7, 3)), tolerance = 1e-15)
  expect_equal(vecMfcn(X, 3, 0.7, 5), tcrossprod(x0) + diag(0.7, 3), tolerance = 1e-15)

  p <- random_cloud(40, 3)
  n <- 40
  expect_equal(vecMfmn(p$X, p$y, 0), tcrossprod(crossprod(p$X, p$y)) / n^2, tolerance = 1e-14)
  Ay <- exp(-0.5 * 0.8 * outer(p$y, p$y, "-")^2)
  expect_equal(vecMfcn(p$X, p$y, 0, 0.8), crossprod(p$X, Ay %*% p$X) / n^2, tolerance = 1e-14)

  # The sum over all pairs of points, term by term.
  p <- random_cloud(6, 2)
  theta <- 0.7
  by_pairs <- function(weight) {
    M <- matrix(0, 2, 2)
    for (i in 1:6) for (j in 1:6) {
      xi <- p$X[i, ]; xj <- p$X[j, ]
      M <- M + weight(i, j) * (tcrossprod((theta + 1) * xi - theta * xj, (theta + 1) * xj - theta * xi) +
                               diag(theta, 2))
    }
    M / 36
  }
  dist2 <- function(i, j) sum((p$X[i, ] - p$X[j, ])^2)
  expect_equal(vecMfmn(p$X, p$y, theta),
               by_pairs(function(i, j) p$y[i] * p$y[j] * exp(-0.5 * theta * dist2(i, j))),
               tolerance = 1e-14)
  expect_equal(vecMfcn(p$X, p$y, theta, 1.2),
               by_pairs(function(i, j) exp(-0.5 * (theta * dist2(i, j) + 1.2 * (p$y[i] - p$y[j])^2))),
               tolerance = 1e-14)
})

test_that("sizes that give nothing to write leave M untouched", {
  sentinel <- c(-7.5, 3.25, 1e300, -0)
  for (nd in list(c(3L, 0L), c(0L, 0L), c(-1L, 2L), c(2L, -1L))) {
    fm <- call_c("vecMfmn", rnorm(6), rnorm(3), nd[1], nd[2], 0.5, M = sentinel)
    fc <- call_c("vecMfcn", rnorm(6), rnorm(3), nd[1], nd[2], 0.5, 1, M = sentinel)
    expect_identical(fm$M, sentinel, label = paste("vecMfmn", toString(nd)))
    expect_identical(fc$M, sentinel, label = paste("vecMfcn", toString(nd)))
  }
  expect_identical(vecMfcn(matrix(0, 0, 2), numeric(0), 1, 1), matrix(NaN, 2, 2))
  expect_identical(dim(vecMfmn(matrix(0, 5, 0), rnorm(5), 1)), c(0L, 0L))
})

test_that("the R functions name their result and refuse bad arguments", {
  X <- matrix(rnorm(40), 20, dimnames = list(NULL, c("a", "b")))
  y <- rnorm(20)
  expect_identical(dimnames(vecMfcn(X, y, 1, 1)), list(c("a", "b"), c("a", "b")))
  expect_error(vecMfcn(X, y[-1], 1, 1), "^y must have one value per row of X \\(20\\), not 19$")
  expect_error(vecMfmn(X, y, NA), "^theta must be a single number")
  expect_error(vecMfcn(X, y, 1, "a"), "^theta_y must be a single number")
  expect_error(vecMfmn(list(1, 2), y, 1), "^X must be a numeric matrix")
})

test_that("the library exports exactly the six entry points", {
  entry_points <- c("Afm", "Afc", "Mnorm", "IplusMnorm", "vecMfmn", "vecMfcn")
  for (name in entry_points) expect_true(is.loaded(name, PACKAGE = "quorvale"), label = name)
  symbols <- exported_symbols(getLoadedDLLs()[["quorvale"]][["path"]])
  skip_if(is.null(symbols), "no nm (objdump on Windows) to read the exports with")
  expect_setequal(symbols, entry_points)
})
