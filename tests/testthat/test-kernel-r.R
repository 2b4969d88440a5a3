# The R functions Afm() and Afc(): accepted forms of X, names, and errors.

test_that("X may be a numeric matrix, an integer matrix or a numeric data frame", {
  Xi <- matrix(c(1L, 4L, 2L, 0L, 7L, 3L), 3, dimnames = list(c("a", "b", "c"), c("u", "v")))
  y <- c(0.5, -1, 2)
  A <- Afc(Xi, y, 0.3, 0.2)
  expect_identical(A, Afc(Xi + 0, y, 0.3, 0.2))
  expect_identical(dimnames(A), list(c("a", "b", "c"), c("a", "b", "c")))
  expect_identical(unname(A), unname(Afc_ref(Xi + 0, y, 0.3, 0.2)))

  df <- data.frame(u = c(1, 4, 2), v = c(0L, 7L, 3L), row.names = c("a", "b", "c"))
  expect_identical(Afm(df, y, 0.3), Afm(Xi, y, 0.3))
  expect_null(dimnames(Afm(unname(Xi), y, 0.3)))
  expect_identical(dim(Afc(matrix(0, 0, 2), numeric(0), 1, 1)), c(0L, 0L))
})

test_that("bad arguments are refused with a message naming them", {
  X <- matrix(rnorm(40), 20)
  y <- rnorm(20)
  bad <- list(
    list(quote(Afc("a", y, 1, 1)), "^X must be a numeric matrix"),
    list(quote(Afc(1:20, y, 1, 1)), "^X must be a numeric matrix"),
    list(quote(Afm(data.frame(a = 1:20, b = letters[1:20]), y, 1)), "^X must have numeric columns only; not numeric: b"),
    list(quote(Afc(X, y[-1], 1, 1)), "^y must have one value per row of X \\(20\\), not 19$"),
    list(quote(Afm(X, as.character(y), 1)), "^y must be a numeric vector"),
    list(quote(Afm(X, cbind(y, y), 1)), "^y must be a numeric vector"),
    list(quote(Afc(X, y, c(1, 2), 1)), "^theta must be a single number"),
    list(quote(Afm(X, y, "1")), "^theta must be a single number"),
    list(quote(Afm(X, y, NULL)), "^theta must be a single number"),
    list(quote(Afc(X, y, 1, NA)), "^theta_y must be a single number"),
    list(quote(Afc(X, y, 1, numeric(0))), "^theta_y must be a single number"),
    list(quote(Afc(matrix(0, 46341, 1), numeric(46341), 1, 1)), "^X has 46341 rows: an n x n kernel matrix")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})
