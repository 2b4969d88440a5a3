# Argument checks shared by the R functions.  Each returns the argument in the
# form the C routines take (doubles, plain vectors) or stops with a message
# that names the argument and says what is wrong with it.

# Largest length of a vector that .C can pass (it takes no long vectors).
max_c_length <- .Machine$integer.max

describe <- function(x) {
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(paste("a", typeof(x), "matrix"))
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  paste0("a ", typeof(x), if (is.atomic(x)) paste0(" vector of length ", length(x)))
}

# X: numeric matrix or data frame of numeric columns -> double matrix with
# its row and column names.
check_points <- function(X, arg = "X") {
  if (is.data.frame(X)) {
    numeric_cols <- vapply(X, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      bad <- names(X)[!numeric_cols]
      stop(sprintf("%s must have numeric columns only; not numeric: %s",
                   arg, paste(bad, collapse = ", ")), call. = FALSE)
    }
    X <- as.matrix(X)
    if (ncol(X) == 0L) X <- matrix(0, nrow(X), 0L, dimnames = dimnames(X))
  }
  if (!is.matrix(X) || !is.numeric(X))
    stop(sprintf("%s must be a numeric matrix or a data frame of numeric columns, not %s",
                 arg, describe(X)), call. = FALSE)
  if (length(X) > max_c_length)
    stop(sprintf("%s has %.0f entries; at most %d can be passed to compiled code",
                 arg, length(X), max_c_length), call. = FALSE)
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}

# y: numeric vector with one value per row of X -> plain double vector.
check_values <- function(y, n, arg = "y") {
  if (!is.numeric(y) || (!is.null(dim(y)) && sum(dim(y) > 1L) > 1L))
    stop(sprintf("%s must be a numeric vector, not %s", arg, describe(y)), call. = FALSE)
  if (length(y) != n)
    stop(sprintf("%s must have one value per row of X (%d), not %d", arg, n, length(y)),
         call. = FALSE)
  as.double(y)
}

# A single number (NaN and infinities pass: they propagate through the
# formulas as IEEE arithmetic says).
check_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.object(x))
    stop(sprintf("%s must be a single number, not %s", arg, describe(x)), call. = FALSE)
  as.double(x)
}

# A kernel matrix of n x n entries must fit one vector that .C can pass.
check_kernel_order <- function(n, arg = "X") {
  if (as.double(n) * n > max_c_length)
    stop(sprintf(paste0("%s has %d rows: an n x n kernel matrix with n > %d exceeds ",
                        "the %d entries compiled code can be passed; vecMfmn() and ",
                        "vecMfcn() reduce it without forming it"),
                 arg, n, floor(sqrt(max_c_length)), max_c_length), call. = FALSE)
  invisible(n)
}

# A: numeric n x n matrix -> double matrix (its names are not needed).
check_kernel <- function(A, n, arg = "A") {
  if (!is.matrix(A) || !is.numeric(A))
    stop(sprintf("%s must be a numeric matrix, not %s", arg, describe(A)), call. = FALSE)
  if (nrow(A) != n || ncol(A) != n)
    stop(sprintf("%s must be %d x %d (one row and column per row of X), not %d x %d",
                 arg, n, n, nrow(A), ncol(A)), call. = FALSE)
  if (!is.double(A)) storage.mode(A) <- "double"
  A
}
