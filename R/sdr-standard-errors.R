# Bootstrap standard errors and intervals for the directions of an sdr fit,
# and the directions on the standardised scale.

#' Standardised directions, bootstrap covariance and intervals of an sdr fit
#'
#' The directions of [sdr()] are unit vectors on the original scale of the
#' predictors, so that a predictor measured in large units gets a small
#' coefficient however much the direction is about it. On the standardised
#' scale each coefficient is per standard deviation of its predictor: the
#' original-scale direction \eqn{\beta}{beta} times the standard deviations,
#' \eqn{D\beta / \|D\beta\|}{D beta / |D beta|} with D the diagonal of the
#' standard deviations, which is what [summary.sdr()] shows beside
#' \eqn{\beta}{beta}. It is computed from the direction on the whitened
#' scale, as \eqn{D W \eta}{D W eta} normalised, and the standard
#' deviations over a power of two per predictor, so that it does not depend
#' on the units even where they differ by 10^300 and \eqn{\beta}{beta}
#' holds subnormal numbers (see [coef.sdr()]).
#'
#' @section Bootstrap standard errors:
#' When the dimension is estimated, [sdr()] keeps its `B` bootstrap
#' replicates of the leading subspaces (`object$bootstrap`). The first k
#' directions of a replicate are defined only up to a rotation within their
#' span (and up to sign), so each replicate's orthonormal basis
#' \eqn{V^*}{V*} on the whitened scale is rotated onto the fit's
#' \eqn{V}{V} first: by the orthogonal \eqn{R = UW^T}{R = U W'} from the
#' singular value decomposition \eqn{V^{*T} V = U S W^T}{V*' V = U S W'},
#' the rotation that brings \eqn{V^* R}{V* R} closest to \eqn{V}{V}
#' (orthogonal Procrustes). The aligned basis is then mapped to the
#' original scale and normalised as the fit's directions are. `vcov()` is
#' the covariance of the aligned replicates, `confint()` gives their
#' percentile intervals, and the standard errors of [summary.sdr()] are the
#' square roots of the diagonal of `vcov()`. A fit with a given dimension
#' runs no bootstrap and has none of them.
#'
#' A refined fit (`method = "refined"`) has none of them by default: its
#' bootstrap replicates are those of the kernel fit, which chose the
#' dimension, and describe the variability of the kernel matrix's
#' eigenvectors, not of the refined directions, which are a different and
#' usually more accurate estimate. With `refine_bootstrap = TRUE` in
#' [sdr_control()] the fit bootstraps the refinement itself (with the
#' dimension given too): `B` replicates, each the kernel matrix and the
#' refinement from it on a resample (the same resamples as the kernel
#' fit's bootstrap, from the same seed), on the [future::plan()] and the
#' same on every plan, one progress step each; those are the replicates
#' here. Each costs a refined fit (some 3 s at n = 400 and p = 10 on one
#' core, against some 10 ms for a kernel replicate, so B = 100 takes
#' minutes). Without them `vcov()` and `confint()` say so, and
#' [summary.sdr()] shows the directions without standard errors.
#'
#' @param object A fit of [sdr()].
#' @param k The number of directions: a whole number from 1 to the number
#'   of directions in each replicate, by default the dimension of the fit.
#' @param scale `"original"` for the directions as [coef.sdr()] gives them,
#'   `"standardised"` for the directions per standard deviation of each
#'   predictor.
#' @param parm The coefficients for `confint()`, all by default: names of
#'   predictors, as for [lm()] (each stands for its coefficients in the k
#'   directions, `"x1"` for `"x1:dir1"`, ..., `"x1:dirk"`), names of
#'   coefficients (`"x1:dir2"`), or numbers of rows of the result.
#' @param level The coverage of the intervals.
#' @param ... Ignored.
#'
#' @return `standardised_directions()`: the p x k matrix of the directions
#'   on the standardised scale, unit columns with the signs of [coef.sdr()].
#'   `vcov()`: the pk x pk covariance matrix of the coefficients, in the
#'   order of `as.vector(coef(object, k))`, named `"predictor:dirj"`.
#'   `confint()`: a matrix of the lower and upper percentile limits, one row
#'   per coefficient.
#'
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(1600), 400, dimnames = list(NULL, c("big", "a", "b", "c")))
#' X[, "big"] <- X[, "big"] * 1e6
#' y <- sin(X[, "big"] / 1e6) + X[, "a"]^2 + 0.2 * rnorm(400)
#' fit <- sdr(x = X, y = y, B = 50, seed = 1)
#' coef(fit)                      # big is 1e-6 per unit
#' standardised_directions(fit)   # per standard deviation
#' sqrt(diag(vcov(fit, scale = "standardised")))
#' confint(fit, scale = "standardised")
#' @name sdr-standard-errors
NULL

#' @rdname sdr-standard-errors
#' @export
standardised_directions <- function(object, k = object$dimension) {
  check_sdr(object, "object")
  k <- check_k(k, ncol(object$directions))
  unit_columns(plain_product(direction_map(object, "standardised"),
                             object$directions_z[, seq_len(k), drop = FALSE]))
}

#' @rdname sdr-standard-errors
#' @importFrom stats vcov
#' @export
vcov.sdr <- function(object, k = object$dimension, scale = c("original", "standardised"),
                     ...) {
  reps <- aligned_replicates(object, k, scale)
  V <- stats::cov(t(matrix(reps, ncol = dim(reps)[3L])))
  dimnames(V) <- rep(list(coefficient_names(dimnames(reps)[1:2])), 2L)
  V
}

#' @rdname sdr-standard-errors
#' @importFrom stats confint
#' @export
confint.sdr <- function(object, parm, level = 0.95, k = object$dimension,
                        scale = c("original", "standardised"), ...) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1)
    stop(sprintf("level must be a single number between 0 and 1, not %s", shown(level)),
         call. = FALSE)
  reps <- aligned_replicates(object, k, scale)
  flat <- matrix(reps, ncol = dim(reps)[3L])
  probs <- (1 + c(-1, 1) * level) / 2
  out <- t(apply(flat, 1L, stats::quantile, probs = probs, names = FALSE))
  dimnames(out) <- list(coefficient_names(dimnames(reps)[1:2]),
                        sprintf("%s %%", format(100 * probs, trim = TRUE, digits = 3)))
  if (!missing(parm)) out <- out[interval_rows(parm, rownames(out), dimnames(reps)[[1L]]), ,
                                 drop = FALSE]
  out
}

# The rows of confint() that `parm` names: a predictor stands for its
# coefficient in each of the k directions (as lm's parm names a predictor's
# coefficient), "x1:dir2" for one; numbers are rows.
interval_rows <- function(parm, rows, predictors) {
  if (is.numeric(parm) && !is.object(parm) && length(parm) > 0L && !anyNA(parm) &&
      all(parm == round(parm)) && all(parm >= 1 & parm <= length(rows)))
    return(as.integer(parm))
  if (!is.character(parm) || length(parm) == 0L || anyNA(parm))
    stop(sprintf(paste0("parm must name predictors (%s) or coefficients (%s), or give row ",
                        "numbers from 1 to %d, not %s"),
                 paste(predictors, collapse = ", "), rows[1L], length(rows),
                 if (is.numeric(parm) && length(parm) > 0L) paste(format(parm), collapse = ", ")
                 else describe(parm)),
         call. = FALSE)
  # The rows run over the predictors within each direction.
  of <- rep_len(predictors, length(rows))
  unlist(lapply(parm, function(name) {
    if (name %in% rows) return(match(name, rows))
    if (name %in% predictors) return(which(of == name))
    stop(sprintf("parm: %s is neither a predictor (%s) nor a coefficient (%s, ...)", name,
                 paste(predictors, collapse = ", "), rows[1L]), call. = FALSE)
  }))
}

# The bootstrap replicates of the first k directions, rotated onto the
# fit's subspace and on the chosen scale: a p x k x B array.
aligned_replicates <- function(object, k, scale) {
  check_sdr(object, "object")
  scale <- match.arg(scale, c("original", "standardised"))
  reps <- direction_replicates(object, need = TRUE)
  width <- ncol(reps[[1L]])
  if (!is_whole(k, 1, width))
    stop(sprintf("k must be a whole number from 1 to %d (the directions in each replicate), not %s",
                 width, shown(k)), call. = FALSE)
  V <- object$directions_z[, seq_len(k), drop = FALSE]
  map <- direction_map(object, scale)
  out <- lapply(reps, function(r) unit_columns(map %*% procrustes(r[, seq_len(k), drop = FALSE], V)))
  array(unlist(out), c(dim(V), length(reps)),
        dimnames = list(rownames(object$directions), colnames(object$directions)[seq_len(k)],
                        NULL))
}

# The orthogonal Procrustes rotation of the basis A onto the basis V (both
# p x k with orthonormal columns): A R with R = U W', A'V = U S W', the
# orthogonal R that minimises |A R - V|.  Then V'(A R) = W S W' is
# symmetric and positive semi-definite.
procrustes <- function(A, V) {
  s <- svd(crossprod(A, V))
  A %*% (s$u %*% t(s$v))
}

# The map from a direction eta of the whitened scale to the direction on
# the chosen scale (up to its length): the whitening W for the original
# scale, D W for the standardised one (D the standard deviations).  The
# standardised directions are taken from eta, not from the unit directions
# beta = W eta / |W eta|: with units far apart beta holds entries below the
# smallest doubles, which D beta cannot bring back.  D W is near the
# inverse of the triangular factor of the correlations whatever the units,
# and D is taken as whiten() takes it, over a power of two per column
# (stats::sd squares the values, which overflows past 1e154 and underflows
# below 1e-162).
direction_map <- function(object, scale) {
  if (scale == "original") return(object$whitening)
  s <- standardised_columns(object$x)
  object$whitening * (s$big * s$spread)
}

coefficient_names <- function(names) as.vector(outer(names[[1L]], names[[2L]], paste, sep = ":"))

# The table that summary() prints of the first k directions, by direction:
# on the original scale (dirj), on the standardised scale (stdj), and the
# bootstrap standard errors of the standardised coefficients (sej) where
# the fit has replicates.
direction_table <- function(object, k) {
  original <- object$directions[, seq_len(k), drop = FALSE]
  standard <- standardised_directions(object, k)
  reps <- direction_replicates(object)
  se <- if (!is.null(reps) && k <= ncol(reps[[1L]]))
          matrix(sqrt(diag(vcov.sdr(object, k, "standardised"))), ncol = k)
  columns <- lapply(seq_len(k), function(j)
    cbind(original[, j], standard[, j], if (!is.null(se)) se[, j]))
  table <- do.call(cbind, columns)
  parts <- c("dir", "std", if (!is.null(se)) "se")
  dimnames(table) <- list(rownames(original), as.vector(outer(parts, seq_len(k), paste0)))
  if (!is.null(se)) attr(table, "replicates") <- length(reps)
  table
}

# `description` is method_description() of the fit; `B` its number of
# replicates when the dimension was estimated, else NULL.
print_direction_table <- function(table, B, digits, description) {
  se <- any(startsWith(colnames(table), "se"))
  cat("\nDirections: dirj on the original scale, stdj per standard deviation of each ",
      "predictor, both of unit length",
      if (se) sprintf(paste0(";\nsej the bootstrap standard error of stdj (B = %d replicates%s ",
                             "rotated onto the fit's subspace)"), attr(table, "replicates"),
                      description$replicates_of)
      else if (!is.null(description$no_errors) && !is.null(B))
        paste0(";\n", description$no_errors),
      ":\n", sep = "")
  print(round(`attr<-`(table, "replicates", NULL), digits))
}
