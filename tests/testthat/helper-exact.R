# References shared by the tests and the benchmarks (bench/run.R sources this
# file from the repository root): the reduction in double-double precision and
# the normwise error against it.  The plain-R forms are in helper-reference.R.

# Compiles a C file of the tests once per run and loads it.
test_library <- function(name) {
  lib <- NULL
  function() {
    if (is.null(lib)) {
      dir <- tempfile(name)
      dir.create(dir)
      file.copy(testthat::test_path(paste0(name, ".c")), dir)
      so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
      owd <- setwd(dir); on.exit(setwd(owd))
      status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", paste0(name, ".c")),
                        stdout = FALSE, stderr = FALSE)
      if (status != 0 || !file.exists(so)) stop("could not build ", name, ".c")
      lib <<- dyn.load(so)
    }
    lib
  }
}

# A double-double reference for the d x d reduction (exact_reduction.c).
exact_reduction_lib <- test_library("exact_reduction")

# The reference as hi + lo.
reduction_exact <- function(X, A, theta, s = 1, identity_term = FALSE) {
  exact_reduction_lib()
  n <- nrow(X); d <- ncol(X)
  r <- .C("reduce_exact", X, A, n, d, as.double(theta), as.double(s), as.integer(identity_term),
          hi = double(d * d), lo = double(d * d), NAOK = TRUE, PACKAGE = "exact_reduction")
  list(hi = matrix(r$hi, d), lo = matrix(r$lo, d))
}

# max |M - exact| / max |exact|
normwise_error <- function(M, exact) {
  max(abs((M - exact$hi) - exact$lo)) / max(abs(exact$hi))
}
