# Argument checks shared by the R functions.  Each returns the argument in the
# form the C routines take (doubles, plain vectors) or stops with a message
# that names the argument and says what is wrong with it.

# Largest length of a vector that .C can pass (it takes no long vectors).
max_c_length <- .Machine$integer.max

# "a" or "an" before a word as it is read: "an integer", "an S4", "a Date".
article <- function(word) {
  initialism <- grepl("^[A-Z0-9]+$", word)
  vowel <- if (initialism) grepl("^[AEFHILMNORSX]", word) else grepl("^[aeiouAEIOU]", word)
  if (vowel) "an" else "a"
}

with_article <- function(words) paste(article(words), words)

# What x is, for a message: its class when it has one, its storage type
# otherwise, and its size.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x))
    return(sprintf("a data frame of %s rows and %d columns", format_count(nrow(x)), ncol(x)))
  if (isS4(x)) return(sprintf("an S4 object of class %s", class(x)[1L]))
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  shape <- if (is.matrix(x)) sprintf(" (%s x %s)", format_count(nrow(x)), format_count(ncol(x)))
           else sprintf(" of length %s", format_count(length(x)))
  if (is.factor(x)) return(paste0("a factor", shape))
  if (is.object(x)) return(paste0(with_article(class(x)[1L]), " object", shape))
  kind <- if (is.matrix(x)) "matrix" else if (is.atomic(x)) "vector" else ""
  if (!nzchar(kind)) return(paste0(with_article(typeof(x)), shape))
  paste0(with_article(typeof(x)), " ", kind, shape)
}

# A value for a message: a single number as it prints, a single NA of any
# type as NA (not "a logical vector of length 1"), anything else as
# describe() puts it.
shown <- function(x) {
  if (is.numeric(x) && length(x) == 1L) return(format(x))
  if (is.atomic(x) && !is.object(x) && length(x) == 1L && is.na(x)) return("NA")
  describe(x)
}

# A count for a message: exact beyond the range of %d.
format_count <- function(n) format(n, scientific = FALSE, big.mark = "", trim = TRUE)

# A numeric object with a class as plain doubles, through the as.double
# method of its class: bit64's integer64, for one, keeps int64 bits in a
# double vector, which read as doubles are meaningless.  NULL when no class
# of x has such a method: its doubles cannot be trusted to mean numbers.
# A plain vector or matrix comes back as it is.
as_plain_numeric <- function(x) {
  if (!is.object(x)) return(x)
  if (all(class(x) %in% c("AsIs", "matrix", "array", "numeric", "integer", "double")))
    return(unclass(x))
  has_method <- vapply(class(x), function(cl)
    !is.null(utils::getS3method("as.double", cl, optional = TRUE)), logical(1))
  if (!any(has_method)) return(NULL)
  v <- as.double(x)
  if (length(v) != length(x)) return(NULL)
  dim(v) <- dim(x)
  dimnames(v) <- dimnames(x)
  v
}

# X: numeric matrix or data frame of numeric columns -> double matrix with
# its row and column names.
check_points <- function(X, arg = "X") {
  if (is.data.frame(X)) {
    # A frame with no rows has no values to be of the wrong kind (data.frame()
    # makes such columns logical).
    empty <- nrow(X) == 0L
    columns <- lapply(X, function(col)
      if (empty && is.atomic(col) && !is.character(col)) double(0)
      else if (is.numeric(col)) as_plain_numeric(col))
    bad <- vapply(columns, is.null, logical(1)) |
      vapply(X, function(col) !is.null(dim(col)), logical(1))
    if (any(bad)) {
      what <- vapply(X[bad], describe, "")
      stop(sprintf("%s must have numeric columns only; not numeric: %s", arg,
                   paste0(names(X)[bad], " (", what, ")", collapse = ", ")), call. = FALSE)
    }
    M <- matrix(0, nrow(X), ncol(X), dimnames = list(NULL, names(X)))
    # Row names as as.matrix() keeps them: only those that are not automatic.
    if (.row_names_info(X) > 0L) rownames(M) <- row.names(X)
    for (j in seq_along(columns)) M[, j] <- columns[[j]]
    X <- M
  }
  if (!is.matrix(X) || !is.numeric(X))
    stop(sprintf("%s must be a numeric matrix or a data frame of numeric columns, not %s",
                 arg, describe(X)), call. = FALSE)
  plain <- as_plain_numeric(X)
  if (is.null(plain))
    stop(sprintf("%s must be a plain numeric matrix, not %s with no as.double() method",
                 arg, describe(X)), call. = FALSE)
  X <- plain
  if (length(X) > max_c_length)
    stop(sprintf("%s has %s entries; at most %s can be passed to compiled code",
                 arg, format_count(length(X)), format_count(max_c_length)), call. = FALSE)
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}

# y: numeric vector with one value per row of X -> plain double vector.
check_values <- function(y, n, arg = "y") {
  plain <- if (is.numeric(y)) as_plain_numeric(y)
  if (is.null(plain) || (!is.null(dim(y)) && sum(dim(y) > 1L) > 1L))
    stop(sprintf("%s must be a numeric vector, not %s", arg, describe(y)), call. = FALSE)
  if (length(y) != n)
    stop(sprintf("%s must have one value per row of X (%s), not %s", arg, format_count(n),
                 format_count(length(y))), call. = FALSE)
  as.double(plain)
}

# A single number (NaN and infinities pass: they propagate through the
# formulas as IEEE arithmetic says).
check_number <- function(x, arg) {
  plain <- if (is.numeric(x) && length(x) == 1L) as_plain_numeric(x)
  if (is.null(plain))
    stop(sprintf("%s must be a single number, not %s", arg, describe(x)), call. = FALSE)
  as.double(plain)
}

# A kernel matrix of n x n entries must fit one vector that .C can pass.
check_kernel_order <- function(n, arg = "X") {
  if (as.double(n) * n > max_c_length)
    stop(sprintf(paste0("%s has %s rows: an n x n kernel matrix with n > %s exceeds ",
                        "the %s entries compiled code can be passed; vecMfmn() and ",
                        "vecMfcn() reduce it without forming it"),
                 arg, format_count(n), format_count(floor(sqrt(max_c_length))),
                 format_count(max_c_length)), call. = FALSE)
  invisible(n)
}

# The d x d result of a reduction must fit one vector that .C can pass:
# refused before it is allocated.
check_result_order <- function(d, arg = "X") {
  if (as.double(d) * d > max_c_length)
    stop(sprintf(paste0("%s has %s columns: the d x d result with d > %s exceeds ",
                        "the %s entries compiled code can be passed"),
                 arg, format_count(d), format_count(floor(sqrt(max_c_length))),
                 format_count(max_c_length)), call. = FALSE)
  invisible(d)
}

# A: numeric n x n matrix -> double matrix (its names are not needed).
check_kernel <- function(A, n, arg = "A") {
  plain <- if (is.matrix(A) && is.numeric(A)) as_plain_numeric(A)
  if (is.null(plain))
    stop(sprintf("%s must be a numeric matrix, not %s", arg, describe(A)), call. = FALSE)
  A <- plain
  if (nrow(A) != n || ncol(A) != n)
    stop(sprintf("%s must be %s x %s (one row and column per row of X), not %s x %s",
                 arg, format_count(n), format_count(n), format_count(nrow(A)),
                 format_count(ncol(A))), call. = FALSE)
  if (length(A) > max_c_length)
    stop(sprintf("%s is %s x %s: more than the %s entries compiled code can be passed",
                 arg, format_count(n), format_count(n), format_count(max_c_length)),
         call. = FALSE)
  if (!is.double(A)) storage.mode(A) <- "double"
  A
}

# Whether value is a single whole number from lowest to highest.
is_whole <- function(value, lowest = -Inf, highest = Inf)
  is.numeric(value) && !is.object(value) && length(value) == 1L && is.finite(value) &&
    value == round(value) && value >= lowest && value <= highest

# A whole number of at least `lowest` (an integer: at most
# .Machine$integer.max in magnitude), as an integer.  The message gives the
# bound that the value misses (both, for a range that starts below 0).
check_whole <- function(value, arg, lowest) {
  lowest <- max(lowest, -.Machine$integer.max)
  if (is_whole(value, lowest, .Machine$integer.max)) return(as.integer(value))
  largest <- format_count(.Machine$integer.max)
  above <- is.numeric(value) && !is.object(value) && length(value) == 1L && !is.na(value) &&
    value > .Machine$integer.max
  bound <- if (lowest < 0) sprintf("from %s to %s", format_count(lowest), largest)
           else if (above) sprintf("from %s to %s", format(lowest), largest)
           else sprintf("of at least %s", format(lowest))
  stop(sprintf("%s must be a whole number %s, not %s", arg, bound, shown(value)), call. = FALSE)
}

# The number of directions k of a fit on p predictors.
check_k <- function(k, p) {
  if (!is_whole(k, 0, p))
    stop(sprintf("k must be a whole number from 0 to %d, not %s", p, shown(k)), call. = FALSE)
  as.integer(k)
}

# TRUE or FALSE.
check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop(sprintf("%s must be TRUE or FALSE, not %s", arg, describe(value)), call. = FALSE)
  value
}

# A choice among names, for a message: the string quoted, anything else
# described.
shown_choice <- function(x) if (is.character(x) && length(x) == 1L) dQuote(x, FALSE) else describe(x)

# A fit of sdr().
check_sdr <- function(object, arg) {
  if (!inherits(object, "sdr"))
    stop(sprintf("%s must be a fit of sdr(), not %s", arg, describe(object)), call. = FALSE)
  invisible(object)
}

# Names made unique, with a message, as lm's coding would otherwise read
# one column under a name several times.
unique_names <- function(given, arg) {
  if (!anyDuplicated(given)) return(given)
  made <- make.unique(given)
  renamed <- made != given
  message(sprintf("%s has duplicated column names; renamed: %s", arg,
                  paste0(given[renamed], " -> ", made[renamed], collapse = ", ")))
  made
}
