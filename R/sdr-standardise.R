# The data as the kernel takes it: the predictors centred and whitened, the
# response coded; the same for the fit and for each of its resamples.
#
# Nothing here depends on the unit of a column: each column (and a numeric
# response) is first divided by a power of two near its largest magnitude,
# an exact operation, so that no sum of squares can overflow or underflow,
# and the whitening is taken from the columns standardised to unit
# variance, where the decomposition sees every column on the same footing.

# A power of two within a factor of two of the largest magnitude of v (1
# for zeros): dividing by it is exact, and leaves every value below 2 in
# magnitude.
magnitude <- function(v) {
  m <- max(abs(v))
  if (m == 0) 1 else 2^floor(log2(m))
}

# The columns of X centred and divided by their standard deviation:
# list(Xs, means, scales, flat).  The sums are taken on X over a power of
# two per column, so means and Xs are those of the exact arithmetic up to
# rounding whatever the unit.  A constant column is flat (scale 0, its
# column of Xs 0).
standardised_columns <- function(X) {
  n <- nrow(X)
  big <- apply(X, 2L, magnitude)
  Xm <- sweep(X, 2L, big, `/`)
  centre <- colMeans(Xm)
  Xc <- sweep(Xm, 2L, centre)
  spread <- sqrt(colSums(Xc^2) / (n - 1))
  flat <- spread == 0 | apply(X, 2L, function(v) all(v == v[1L]))
  spread[flat] <- 1
  Xc[, flat] <- 0
  list(Xs = sweep(Xc, 2L, spread, `/`), means = centre * big, big = big, spread = spread,
       flat = flat)
}

# Centred predictors whitened through their standardised columns:
# Xs = (X - means) S^-1 has the correlation matrix of X as covariance.  With
# Xs = Q R (Gram-Schmidt, plain-algebra.R), Z = Q sqrt(n - 1) =
# (X - means) %*% whitening, whitening = S^-1 R^-1 sqrt(n - 1), has the
# identity as covariance (whitening whitening' = Sigma^-1).  Z does not
# depend on the unit of any column, and the decomposition of Xs itself, not
# of its Gram matrix, keeps the accuracy of Z to the condition of Xs rather
# than its square; the products are R's own, so Z and the whitening are the
# same doubles whatever the BLAS and its threads.  list(Z, means,
# whitening, scales (the standard deviations), conditioned): conditioned is
# FALSE where the columns are flat or nearly dependent (a diagonal entry of
# R below 1e-4 of the largest); Z and whitening are then NULL if a column
# is flat.
whiten <- function(X) {
  s <- standardised_columns(X)
  if (any(s$flat))
    return(list(Z = NULL, means = s$means, whitening = NULL, scales = s$big * s$spread,
                conditioned = FALSE))
  f <- plain_qr(s$Xs)
  d <- abs(diag(f$R))
  root <- upper_inverse(f$R) * sqrt(nrow(X) - 1)
  dimnames(root) <- list(colnames(X), colnames(X))
  whitening <- (root / s$spread) / s$big
  Z <- f$Q * sqrt(nrow(X) - 1)
  dimnames(Z) <- list(rownames(X), colnames(X))
  list(Z = Z, means = s$means, whitening = whitening,
       scales = s$big * s$spread, conditioned = min(d) > 1e-4 * max(d))
}

# A bootstrap resample of the fit's data, the rows `rows` of the whitened
# predictors Z and of the response: the resample is whitened again by
# whiten(), so that the variability of the whitening is part of that of
# the subspace, and its response is coded again by code_response(), as the
# fit codes the data (normal scores of the resample's values, or centred
# and scaled values; class codes stay).  A resample flat or nearly flat
# along some direction (a rare level of a factor drawn no time) is only
# centred.  `back` maps a direction of the resample's whitened scale into
# the coordinates of Z.
resample <- function(Z, response, rows, target) {
  Zb <- Z[rows, , drop = FALSE]
  yb <- if (response$classes) response$y[rows] else code_response(response$values[rows], target)$y
  w <- whiten(Zb)
  if (!w$conditioned) return(list(Z = sweep(Zb, 2L, colMeans(Zb)), y = yb, back = diag(ncol(Z))))
  list(Z = w$Z, y = yb, back = w$whitening)
}

# Directions eta on the whitened scale as beta = W eta on the original scale,
# of unit length with the largest entry positive; eta takes the same sign.
# Each column is divided by its largest magnitude before its norm is taken,
# so the norm neither overflows nor underflows whatever the units.
original_scale <- function(whitening, eta, names) {
  beta <- unit_columns(plain_product(whitening, eta))
  signs <- largest_positive(beta)
  labels <- list(names, paste0("dir", seq_len(ncol(eta))))
  beta <- sweep(beta, 2L, signs, `*`)
  eta <- sweep(eta, 2L, signs, `*`)
  dimnames(beta) <- dimnames(eta) <- labels
  list(beta = beta, eta = eta)
}

# The signs that make a numeric response increase along each direction
# where the data say so: the sign of the rank correlation of y with the
# sufficient predictor u_j = z' eta_j, where that correlation is at least
# 2 / sqrt(n) in size (about its 5% level under independence); elsewhere
# (an even link, a factor response) the sign of original_scale(), the
# largest entry positive.
increasing_signs <- function(directions, Z, y) {
  if (!is.numeric(y) || ncol(directions$eta) == 0L) return(directions)
  rho <- suppressWarnings(stats::cor(rank(y), apply(Z %*% directions$eta, 2L, rank)))
  flip <- ifelse(is.finite(rho) & rho <= -2 / sqrt(length(y)), -1, 1)
  directions$beta <- sweep(directions$beta, 2L, flip, `*`)
  directions$eta <- sweep(directions$eta, 2L, flip, `*`)
  directions
}

unit_columns <- function(B) {
  B <- sweep(B, 2L, apply(abs(B), 2L, max), `/`)
  sweep(B, 2L, sqrt(colSums(B^2)), `/`)
}

# The response as it may enter the fit: a numeric vector (or one-column
# matrix; integer64 and other classes through their as.double()) of finite
# values, not constant, or a factor of at least two classes (with target
# "central").  Returns it as a double vector or a factor.
check_response <- function(y, target) {
  if (is.factor(y)) {
    if (target == "mean")
      stop("a factor response has no mean: use target = \"central\"", call. = FALSE)
    if (nlevels(droplevels(y)) < 2L)
      stop("the response must have at least two classes", call. = FALSE)
    return(y)
  }
  plain <- if (is.numeric(y) && (is.null(dim(y)) || NCOL(y) == 1L)) as_plain_numeric(y)
  if (is.null(plain))
    stop(sprintf("y must be a numeric vector or a factor, not %s", describe(y)), call. = FALSE)
  y <- as.double(plain)
  if (!all(is.finite(y))) stop("the response has missing or infinite values", call. = FALSE)
  if (all(y == y[1L])) stop("the response is constant", call. = FALSE)
  y
}

# The response as the composite takes it: list(y, classes, levels, values).
# For the mean target, where the values weigh the kernel, a numeric y
# centred and scaled (over a power of two first, so that no square
# overflows: a constant resample is only centred); for the central target
# its normal scores; a factor's classes as integer codes.  `values` is the
# response as given, which a resample codes again.
code_response <- function(y, target) {
  if (is.factor(y)) {
    y <- droplevels(y)
    return(list(y = as.double(as.integer(y)), classes = TRUE, levels = levels(y), values = y))
  }
  coded <- if (target == "mean") centred_scaled(y) else normal_scores(y)
  list(y = coded, classes = FALSE, levels = NULL, values = y)
}

centred_scaled <- function(y) {
  u <- y / magnitude(y)
  u <- u - mean(u)
  s <- stats::sd(u)
  if (s > 0) u / s else u
}

# The normal scores qnorm(rank / (n + 1)) of y, tied values sharing their
# mean rank.  The central subspace is that of any one-to-one transform of
# y, and the y-kernel on the scores is one too: the fit depends on y only
# through its order, as slicing estimators do, and the width 1 / var of the
# scores means the same whatever the distribution of y, where a few
# outlying values would set 1 / var(y) and leave the bulk of the pairs
# within one width of each other.
normal_scores <- function(y) stats::qnorm(rank(y) / (length(y) + 1))

# Stops, naming them, when predictors are constant, on a scale whose
# whitening double precision cannot hold, or linear combinations of
# others.  A pivoted QR of the standardised columns (rank decided relative
# to each column's norm) puts the dependent columns last; each is then
# written as the combination of the independent ones it is.
check_predictors <- function(X) {
  names <- colnames(X)
  bad <- colSums(!is.finite(X)) > 0
  if (any(bad))
    stop(sprintf("predictors with missing or infinite values: %s",
                 paste(names[bad], collapse = ", ")), call. = FALSE)
  s <- standardised_columns(X)
  if (any(s$flat))
    stop(sprintf("predictors with zero variance: %s", paste(names[s$flat], collapse = ", ")),
         call. = FALSE)
  q <- qr(s$Xs, tol = 1e-9)
  if (q$rank == ncol(X)) return(invisible(X))
  kept <- q$pivot[seq_len(q$rank)]
  R <- qr.R(q)
  parts <- vapply(q$pivot[-seq_len(q$rank)], function(j) {
    coef <- backsolve(R[seq_len(q$rank), seq_len(q$rank), drop = FALSE],
                      R[seq_len(q$rank), match(j, q$pivot)])
    used <- kept[abs(coef) > 1e-6 * max(abs(coef))]
    sprintf("%s (a linear combination of %s)", names[j], paste(names[sort(used)], collapse = ", "))
  }, "")
  stop(sprintf("collinear predictors: %s", paste(parts, collapse = "; ")), call. = FALSE)
}

# The fit's whitening must be finite: a column on a scale near the
# smallest doubles has an inverse beyond the largest.
check_whitening <- function(w) {
  bad <- rowSums(!is.finite(w$whitening)) > 0
  if (any(bad))
    stop(sprintf(paste0("the whitening of %s overflows: %s scale (about %s) is too small for ",
                        "its inverse to be a double; rescale %s"),
                 paste(rownames(w$whitening)[bad], collapse = ", "),
                 if (sum(bad) > 1L) "their" else "its",
                 paste(format(signif(w$scales[bad], 2)), collapse = ", "),
                 if (sum(bad) > 1L) "them" else "it"), call. = FALSE)
  invisible(w)
}
