# The data as the kernel takes it: the predictors centred and whitened, the
# response coded; the same for the fit and for each of its resamples.

# Centred predictors whitened by the symmetric inverse square root of their
# sample covariance: list(Z, means, whitening), Z = (X - means) %*% whitening.
whiten <- function(X) {
  means <- colMeans(X)
  Xc <- sweep(X, 2L, means)
  e <- eigen(crossprod(Xc) / (nrow(X) - 1), symmetric = TRUE)
  whitening <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
  whitening <- (whitening + t(whitening)) / 2
  dimnames(whitening) <- list(colnames(X), colnames(X))
  list(Z = Xc %*% whitening, means = means, whitening = whitening)
}

# A bootstrap resample of the fit's data, the rows `rows` of the whitened
# predictors Z and of the coded response: the resample is centred and
# whitened again, so that the variability of the whitening is part of that
# of the subspace, and for the mean target its response is centred and
# scaled again.  A resample flat along some direction (a rare level of a
# factor drawn no time) is only centred.  `back` maps a direction of the
# resample's whitened scale into the coordinates of Z.
resample <- function(Z, response, rows, target) {
  n <- length(rows)
  Zb <- Z[rows, , drop = FALSE]
  yb <- response$y[rows]
  if (target == "mean") {
    s <- stats::sd(yb)
    yb <- if (s > 0) (yb - mean(yb)) / s else yb - mean(yb)
  }
  Zb <- sweep(Zb, 2L, colMeans(Zb))
  e <- eigen(crossprod(Zb) / (n - 1), symmetric = TRUE)
  back <- if (min(e$values) > 1e-8 * max(e$values)) e$vectors %*% (t(e$vectors) / sqrt(e$values))
          else diag(ncol(Z))
  list(Z = Zb %*% back, y = yb, back = back)
}

# The response as it may enter the fit: a numeric vector (or one-column
# matrix) of finite values, not constant, or a factor of at least two
# classes (with target "central").  Returns it as a vector or a factor.
check_response <- function(y, target) {
  if (is.factor(y)) {
    if (target == "mean")
      stop("a factor response has no mean: use target = \"central\"", call. = FALSE)
    if (nlevels(droplevels(y)) < 2L)
      stop("the response must have at least two classes", call. = FALSE)
    return(y)
  }
  if (!is.numeric(y) || is.object(y) || !is.null(dim(y)) && NCOL(y) != 1L)
    stop(sprintf("y must be a numeric vector or a factor, not %s", describe(y)), call. = FALSE)
  y <- as.double(y)
  if (!all(is.finite(y))) stop("the response has missing or infinite values", call. = FALSE)
  if (stats::sd(y) == 0) stop("the response is constant", call. = FALSE)
  y
}

# The response as the composite takes it: list(y, classes, levels).  For
# the mean target, where the values weigh the kernel, a numeric y centred
# and scaled; for the central target its normal scores; a factor's classes
# as integer codes.
code_response <- function(y, target) {
  if (is.factor(y)) {
    y <- droplevels(y)
    return(list(y = as.double(as.integer(y)), classes = TRUE, levels = levels(y)))
  }
  y <- if (target == "mean") (y - mean(y)) / stats::sd(y) else normal_scores(y)
  list(y = y, classes = FALSE, levels = NULL)
}

# The normal scores qnorm(rank / (n + 1)) of y, tied values sharing their
# mean rank.  The central subspace is that of any one-to-one transform of
# y, and the y-kernel on the scores is one too: the fit depends on y only
# through its order, as slicing estimators do, and the width 1 / var of the
# scores means the same whatever the distribution of y, where a few
# outlying values would set 1 / var(y) and leave the bulk of the pairs
# within one width of each other.
normal_scores <- function(y) stats::qnorm(rank(y) / (length(y) + 1))
