# The argument checks of the low-level R functions: classed numbers, the
# messages, empty frames and sizes beyond what .C can pass.

# Doubles whose bits are those of the int64 values v (v >= 0, little-endian),
# as bit64's integer64 stores them; read as doubles they are tiny subnormals.
int64_bits <- function(v) {
  readBin(writeBin(as.vector(rbind(as.integer(v), 0L)), raw()), "double", length(v))
}
as_double_int64 <- function(x, ...) {
  ints <- readBin(writeBin(unclass(as.vector(unclass(x))), raw()), "integer", 2L * length(x))
  as.double(ints[c(TRUE, FALSE)])
}

test_that("integer64 data are read through their as.double method, other classes refused", {
  assign("as.double.integer64", as_double_int64, envir = globalenv())
  on.exit(rm("as.double.integer64", envir = globalenv()))
  vals <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3)
  X <- matrix(vals, 5)
  y <- c(2, 7, 1, 8, 2)
  X64 <- structure(int64_bits(vals), dim = c(5L, 2L), class = "integer64")
  y64 <- structure(int64_bits(y), class = "integer64")
  expect_identical(vecMfcn(X64, y64, 1, 1), vecMfcn(X, y, 1, 1))
  frame <- data.frame(a = 0, b = X[, 2])
  frame$a <- structure(int64_bits(vals[1:5]), class = "integer64")
  expect_identical(Afm(frame, y, 0.5), Afm(X, y, 0.5))
  expect_identical(Mnorm(X, structure(int64_bits(1:25), dim = c(5L, 5L), class = "integer64"), 1),
                   Mnorm(X, matrix(1:25, 5), 1))
  expect_identical(Afc(X, y, structure(int64_bits(2), class = "integer64"), 1), Afc(X, y, 2, 1))

  bits <- structure(int64_bits(vals), dim = c(5L, 2L), class = "raw_bits")
  expect_error(vecMfcn(bits, y, 1, 1),
               "^X must be a plain numeric matrix, not a raw_bits object \\(5 x 2\\) with no as.double\\(\\) method$")
  frame$a <- structure(int64_bits(vals[1:5]), class = "raw_bits")
  expect_error(Afm(frame, y, 1),
               "^X must have numeric columns only; not numeric: a \\(a raw_bits object of length 5\\)$")
  expect_error(vecMfmn(X, structure(y, class = "raw_bits"), 1), "^y must be a numeric vector, not a raw_bits object")
  # A class that changes nothing about the numbers.
  expect_identical(vecMfcn(I(X), I(y), 1, 1), vecMfcn(X, y, 1, 1))
})

test_that("messages name the class or the type, with the right article", {
  X <- matrix(rnorm(40), 20)
  y <- rnorm(20)
  bad <- list(
    list(quote(vecMfcn(X, factor(rep(1:2, 10)), 1, 1)), "^y must be a numeric vector, not a factor of length 20$"),
    list(quote(vecMfcn(X, as.Date("2020-01-01") + 1:20, 1, 1)), "^y must be a numeric vector, not a Date object of length 20$"),
    list(quote(Afm(X, y, as.Date("2020-01-01"))), "^theta must be a single number, not a Date object of length 1$"),
    list(quote(Afc(1:20, y, 1, 1)), "not an integer vector of length 20$"),
    list(quote(Afm(X, y, 1:2)), "^theta must be a single number, not an integer vector of length 2$"),
    list(quote(Mnorm(X, matrix("a", 20, 20), 1)), "^A must be a numeric matrix, not a character matrix \\(20 x 20\\)$"),
    list(quote(Afm(X, y, methods::getClass("numeric"))), "not an S4 object of class classRepresentation$"),
    list(quote(Afm(X, y, list(1))), "not a list of length 1$"),
    list(quote(directions(data.frame(a = 1))), "not a data frame of 1 rows and 1 columns$"),
    # A length past the range of %d (a compact sequence: nothing is allocated).
    list(quote(Afm(X, seq_len(3e9), 1)), "^y must have one value per row of X \\(20\\), not 3000000000$"),
    # The d x d result is refused before it is allocated.
    list(quote(vecMfcn(matrix(0, 1, 46341), 0, 1, 1)), "^X has 46341 columns: the d x d result with d > 46340"),
    list(quote(IplusMnorm(matrix(0, 1, 46341), matrix(1), 1)), "^X has 46341 columns")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})

test_that("a data frame with no rows is n = 0", {
  empty <- data.frame(matrix(nrow = 0, ncol = 2))  # logical columns
  expect_identical(Afc(empty, numeric(0), 1, 1), matrix(0, 0, 0))
  expect_identical(vecMfcn(empty, numeric(0), 1, 1),
                   vecMfcn(matrix(0, 0, 2, dimnames = list(NULL, c("X1", "X2"))), numeric(0), 1, 1))
  expect_error(vecMfcn(data.frame(a = character(0)), numeric(0), 1, 1), "not numeric: a")
})
