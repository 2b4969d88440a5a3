# directions(), and the point of the package: on a single-index model the
# leading eigenvector of M finds the index.

angle_degrees <- function(u, v) {
  acos(min(1, abs(sum(u * v)) / sqrt(sum(u^2) * sum(v^2)))) * 180 / pi
}

test_that("the leading direction of M recovers beta in a single-index model", {
  # y = (beta'x)^2 + noise: an even link, so E[x y] = 0 and least squares
  # has nothing to go on.  Precisions by the documented rule.
  set.seed(1)
  n <- 1000; d <- 6
  beta <- c(1, 2, 0, 0, -1, 0) / sqrt(6)
  X <- scale(matrix(rnorm(n * d), n, d))
  y <- drop(X %*% beta)^2 + rnorm(n, sd = 0.2)
  found <- list(vecMfcn = directions(vecMfcn(X, y, 1 / d, 1 / var(y))),
                vecMfmn = directions(vecMfmn(X, drop(scale(y)), 1 / d)))
  for (name in names(found)) {
    dirs <- found[[name]]
    expect_lt(angle_degrees(dirs$vectors[, 1], beta), 8, label = name)
    expect_gt(dirs$values[1], 5 * dirs$values[2], label = name)
  }
  expect_gt(angle_degrees(lm.fit(cbind(1, X), y)$coefficients[-1], beta), 20)
})

test_that("directions are the eigenvectors of a planted matrix, ordered, signed and named", {
  set.seed(2)
  Q <- qr.Q(qr(matrix(rnorm(16), 4)))
  lambda <- c(1, 5, 0.5, 3)
  M <- Q %*% diag(lambda) %*% t(Q)
  M <- (M + t(M)) / 2
  dimnames(M) <- list(NULL, c("a", "b", "c", "d"))
  dirs <- directions(M, k = 2)
  expect_s3_class(dirs, "quorvale_directions")
  expect_equal(dirs$values, c(5, 3, 1, 0.5), tolerance = 1e-12)
  expect_identical(dimnames(dirs$vectors), list(c("a", "b", "c", "d"), c("dir1", "dir2")))
  # The planted eigenvectors up to sign, the sign making the largest entry positive.
  expect_equal(abs(crossprod(unname(dirs$vectors), Q[, c(2, 4)])), diag(2), tolerance = 1e-10)
  for (j in 1:2) expect_gt(dirs$vectors[which.max(abs(dirs$vectors[, j])), j], 0)

  # Names from the rows when the columns have none; none at all otherwise.
  Mr <- unname(M)
  rownames(Mr) <- c("e", "f", "g", "h")
  expect_identical(rownames(directions(Mr)$vectors), c("e", "f", "g", "h"))
  expect_null(rownames(directions(unname(M), k = 4)$vectors))
  expect_identical(dim(directions(matrix(2))$vectors), c(1L, 1L))
})

test_that("the print method shows the eigenvalues and the named vectors", {
  M <- diag(c(3, 1, 2))
  dimnames(M) <- list(c("u", "v", "w"), c("u", "v", "w"))
  dirs <- directions(M, k = 2)
  out <- capture.output(res <- withVisible(print(dirs)))
  expect_false(res$visible)
  expect_identical(res$value, dirs)
  expect_identical(out[1:2], c("Leading 2 directions of a 3 x 3 matrix", "eigenvalues: 3 2 1"))
  expect_match(out[3], "dir1 +dir2")
  expect_match(out[4], "^u +1 +0$")
  expect_identical(capture.output(directions(M))[1], "Leading direction of a 3 x 3 matrix")
})

test_that("bad arguments are refused with a message naming them", {
  M <- diag(3)
  bad <- list(
    list(quote(directions(1:9)), "^M must be a numeric matrix"),
    list(quote(directions(matrix(letters[1:4], 2))), "^M must be a numeric matrix"),
    list(quote(directions(matrix(0, 2, 3))), "^M must be a square matrix .*, not 2 x 3$"),
    list(quote(directions(matrix(0, 0, 0))), "^M must be a square matrix .*, not 0 x 0$"),
    list(quote(directions(matrix(c(1, 2, 3, 4), 2))), "^M must be symmetric$"),
    list(quote(directions(diag(c(1, NaN)))), "^M must have finite entries only$"),
    list(quote(directions(M, k = 0)), "^k must be a whole number from 1 to 3, not 0$"),
    list(quote(directions(M, k = 4)), "^k must be a whole number from 1 to 3, not 4$"),
    list(quote(directions(M, k = 1.5)), "^k must be a whole number from 1 to 3, not 1.5$"),
    list(quote(directions(M, k = NA)), "^k must be a whole number from 1 to 3"),
    list(quote(directions(M, k = "2")), "^k must be a whole number from 1 to 3")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})
