# The R functions Mnorm() and IplusMnorm(): names and argument errors.

test_that("the result carries the coordinates' names", {
  X <- matrix(rnorm(12), 4, dimnames = list(NULL, c("u", "v", "w")))
  M <- IplusMnorm(X, diag(4), 0.5)
  expect_identical(dimnames(M), list(c("u", "v", "w"), c("u", "v", "w")))
  expect_identical(Mnorm(as.data.frame(X), diag(4), 0.5), Mnorm(X, diag(4), 0.5))
  expect_identical(Mnorm(X, diag(4L), 0.5), Mnorm(X, diag(4), 0.5))
})

test_that("bad arguments are refused with a message naming them", {
  X <- matrix(rnorm(40), 20)
  A <- diag(20)
  bad <- list(
    list(quote(Mnorm("a", A, 1)), "^X must be a numeric matrix"),
    list(quote(Mnorm(X, 1:400, 1)), "^A must be a numeric matrix"),
    list(quote(Mnorm(X, diag(19), 1)), "^A must be 20 x 20 .*, not 19 x 19$"),
    list(quote(IplusMnorm(X, A[, -1], 1)), "^A must be 20 x 20 .*, not 20 x 19$"),
    list(quote(IplusMnorm(X, A, "a")), "^theta must be a single number"),
    list(quote(IplusMnorm(X, A, 1, s = 1:2)), "^s must be a single number")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})
