# Which predictors matter: the marginal coordinate test of a set of
# predictors, and drop1() built on it.

#' Test whether a set of predictors can be left out of an sdr fit
#'
#' The marginal coordinate test of the hypothesis that the subspace of the
#' fit has no component along the predictors `predictors`: every direction
#' has a zero coefficient on each of them, so that the response depends on
#' the predictors only through the others (y is independent of the tested
#' predictors given the others).
#'
#' @section The test:
#' On the whitened scale \eqn{z = W^T(x - \mu)}{z = W'(x - mu)}, with
#' \eqn{W W^T = \Sigma^{-1}}{W W' = Sigma^(-1)}, a direction \eqn{\beta}{beta}
#' of the original predictors is \eqn{\eta = W^{-1}\beta}{eta = W^(-1) beta},
#' and \eqn{\beta}{beta} has zero coefficients on the tested set T exactly
#' when \eqn{\eta}{eta} is orthogonal to the rows of W for T. With H an
#' orthonormal basis of those columns, the statistic is
#' \eqn{\mathrm{tr}(H^T M H)}{tr(H' M H)}, the part of the matrix M along
#' the tested coordinates, which is zero for the population M under the
#' hypothesis (when the predictors are elliptical).
#'
#' Its null distribution holds the predictors fixed and permutes the
#' response among rows that are alike under the hypothesis. Under it y
#' depends on the predictors only through k = min(d, p - |T|) sufficient
#' predictors of the other columns (d the dimension of the fit): the fit's
#' first k directions without their coefficients on T, refined on the other
#' columns by minimum average variance steps, which assume nothing of the
#' law of the predictors. The rows are grouped into cells of 10 to 19 rows
#' of nearly the same sufficient predictors (median splits), the response
#' is smoothed on them (a local-linear kernel smoother, its bandwidth
#' chosen by leave-one-out), and each permuted response is the smooth plus
#' the residuals permuted within the cells (a factor response is permuted
#' within the cells itself). M is computed on each with the fit's
#' whitened predictors, precisions and target; the p-value is (1 + the
#' number of permuted statistics at least as large) / (B + 1). Every
#' feature of the predictors' law (a binary or skewed column, bounds,
#' non-linear dependence among them) is the same in the data and in each
#' permuted set, and so is what it puts into M, which the permutation of
#' residuals of a linear regression of the tested predictors on the others
#' (exact only for Gaussian predictors) did not keep.  With d = 0 the
#' response is permuted over all the rows.
#'
#' The test is of the kernel matrix M whatever the `method` of the fit: for
#' a refined fit (`method = "refined"`) the statistic is read from the
#' kernel fit's M on the same data and precisions (`kernel_M`), as the
#' permuted statistics are, while its null starts from the refined fit's
#' own directions. The refined matrix of each permuted response would
#' cost a pass of local-linear fits, some hundred times a composite.
#' The hypothesis tested is the same: under it the population kernel
#' matrix has no part along the tested coordinates beyond what the
#' predictors' own law gives it.
#'
#' Each test costs its refinement of k directions (a few minimum average
#' variance steps, O(n min(n, 400) p k) each), the smoother (O(n^2 k) for
#' its bandwidth, on at most 1500 rows of the score) and B evaluations of M.
#'
#' The permutations run as futures with random numbers from `seed`, as the
#' bootstrap of [sdr()] does: the result is the same on every plan and
#' number of workers, and a [progressr::progressor()] signals one step per
#' permutation.
#'
#' @param object A fit of [sdr()].
#' @param predictors The predictors tested together: names of columns of
#'   the model matrix (`colnames(object$x)`), or of terms of the formula (a
#'   factor's term stands for all its columns), or column numbers, or a
#'   logical vector over the columns.
#' @param B The number of permutations: a whole number, at least 19 for a
#'   test that can reject at level 0.05.
#' @param seed `NULL` (the permutations draw from the session's random
#'   number generator) or a single whole number, as `future.seed` takes it.
#'
#' @return An object of class `"htest"`: the `statistic`
#'   \eqn{\mathrm{tr}(H^T M H)}{tr(H' M H)}, the `parameter` (the number of
#'   columns tested), the `p.value`, the `method`, and `data.name` (the
#'   columns tested); `null` holds the B permuted statistics.
#'
#' @seealso [drop1.sdr()], which tests each term in turn.
#'
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(600), 200, 3, dimnames = list(NULL, c("a", "b", "c")))
#' y <- X[, "a"]^2 + X[, "b"] + 0.3 * rnorm(200)
#' fit <- sdr(x = X, y = y, dimension = 2)
#' coordinate_test(fit, "c", B = 99, seed = 1)   # no evidence that c matters
#' coordinate_test(fit, "a", B = 99, seed = 1)   # a does
#' @export
coordinate_test <- function(object, predictors, B = 199, seed = NULL) {
  check_sdr(object, "object")
  columns <- tested_columns(object, predictors)
  B <- check_whole(B, "B", 1)
  if (!is.null(seed)) seed <- check_whole(seed, "seed", -.Machine$integer.max)
  check_permutations_held(B, 1L)
  progress <- progressr::progressor(steps = B)
  test <- coordinate_statistics(object, list(columns), B, seed, progress)[[1L]]
  structure(list(statistic = c(`tr(H'MH)` = test$statistic),
                 parameter = c(columns = length(columns)), p.value = test$p_value,
                 method = sprintf("Marginal coordinate permutation test (B = %d)", B),
                 data.name = paste(colnames(object$x)[columns], collapse = ", "),
                 null = test$null),
            class = "htest")
}

#' Drop each term of an sdr fit in turn
#'
#' The marginal coordinate test ([coordinate_test()]) of each term of the
#' fit that can be dropped (as [drop.scope()] gives them: a term is not
#' dropped before the interactions that contain it), all on the same `B`
#' permutations: the table from which backward elimination drops the term
#' with the largest p-value and refits (with [update()]).
#'
#' @param object A fit of [sdr()].
#' @param scope The terms to test: a character vector of term labels or a
#'   one-sided formula of them; by default every term that can be dropped.
#' @param B,seed As for [coordinate_test()].
#' @param ... Ignored.
#'
#' @return A data frame of class `"anova"`, one row per term: its number of
#'   model-matrix columns (`Df`), the statistic of the coordinate test and
#'   its p-value.
#'
#' @examples
#' fit <- sdr(mpg ~ wt + hp + qsec + drat, data = mtcars, dimension = 1)
#' drop1(fit, B = 99, seed = 1)
#' @importFrom stats drop1
#' @export
drop1.sdr <- function(object, scope, B = 199, seed = NULL, ...) {
  check_sdr(object, "object")
  labels <- attr(object$terms, "term.labels")
  if (missing(scope)) scope <- stats::drop.scope(object$terms)
  else {
    if (inherits(scope, "formula")) scope <- attr(stats::terms(scope), "term.labels")
    if (!is.character(scope) || anyNA(scope))
      stop(sprintf("scope must be a character vector of terms or a formula, not %s",
                   describe(scope)), call. = FALSE)
    # The x/y interface's terms also by the names of x ("a b" for `a b`).
    own <- match(scope, object$predictor_names)
    scope[!is.na(own)] <- labels[own[!is.na(own)]]
    unknown <- setdiff(scope, labels)
    if (length(unknown))
      stop(sprintf("scope has terms that are not in the fit: %s",
                   paste(unknown, collapse = ", ")), call. = FALSE)
  }
  B <- check_whole(B, "B", 1)
  if (!is.null(seed)) seed <- check_whole(seed, "seed", -.Machine$integer.max)
  sets <- lapply(scope, function(term) which(object$assign == match(term, labels)))
  check_permutations_held(B, length(sets))
  progress <- progressr::progressor(steps = B)
  tests <- coordinate_statistics(object, sets, B, seed, progress)
  table <- data.frame(Df = lengths(sets),
                      Statistic = vapply(tests, `[[`, 0, "statistic"),
                      `Pr(>Stat)` = vapply(tests, `[[`, 0, "p_value"),
                      row.names = if (is.null(object$predictor_names)) scope
                                  else object$predictor_names[match(scope, labels)],
                      check.names = FALSE)
  structure(table, class = c("anova", "data.frame"),
            heading = c(sprintf(paste0("Single term deletions: marginal coordinate tests, ",
                                       "tr(H'MH) over %d permutations\n"), B),
                        paste0("Model:\n", paste(deparse(stats::formula(object),
                                                          width.cutoff = 500L), collapse = " "),
                               "\n")))
}

# The statistics tr(H'MH) of each set of columns, and their null
# distributions: for each set the response permuted within cells of rows
# of nearly the same sufficient predictors of the other columns
# (coordinate_null()), the predictors held fixed, one draw per replicate
# for every set.  The statistic is read from the kernel matrix whatever
# the method.
coordinate_statistics <- function(object, sets, B, seed, progress) {
  estimator <- kernel_estimator(object$kernel)
  Z <- whiten(object$x)$Z
  y <- object$kernel_y
  M <- object$kernel_M
  bases <- lapply(sets, function(cols) coordinate_basis(object$whitening, cols))
  observed <- vapply(bases, function(H) coordinate_statistic(M, H), 0)
  nulls <- lapply(sets, function(cols) coordinate_null(object, cols))
  work <- B * length(sets) * composite_seconds(nrow(Z), ncol(Z))
  null <- future_map(seq_len(B), coordinate_replicate, Z = Z, bases = bases,
                     nulls = nulls, estimator = estimator, progress = progress,
                     seed = if (is.null(seed)) TRUE else seed, chunks = future_count(work, B))
  null <- matrix(unlist(null), nrow = length(sets))
  lapply(seq_along(sets), function(s)
    list(statistic = observed[s],
         p_value = permutation_p_value(observed[s], null[s, ], sum(abs(diag(M)))),
         null = null[s, ]))
}

# The B permutations are held at once, each its stream, its statistic for
# every set and their list cells: refused, as sdr() refuses its B, before
# the first is drawn.
check_permutations_held <- function(B, sets) {
  check_held(B, 16 * sets + 200,
             sprintf("%s permutations testing %d set%s of predictors", format_count(B), sets,
                     if (sets > 1L) "s" else ""))
}

# One replicate: for each set, the statistic with the response permuted
# within the cells of that set's null.
coordinate_replicate <- function(b, Z, bases, nulls, estimator, progress) {
  out <- vapply(seq_along(bases), function(s)
    coordinate_statistic(estimator(Z, null_response(nulls[[s]])), bases[[s]]), 0)
  progress()
  out
}

# The null of "the columns `cols` can be left out": y depends on the other
# columns X_B alone, through k = min(d, their number) sufficient predictors
# (d the fit's dimension).  They start from the fit's first k directions
# without their coefficients on `cols` (on the whitened scale of X_B), or,
# where those span fewer than k dimensions, from the kernel matrix's
# leading eigenvectors on X_B, and are refined there (null_predictors()).
# Under the hypothesis the first start is near the subspace; the
# refinement assumes nothing of the law of X.
coordinate_null <- function(object, cols) {
  x <- object$x
  n <- nrow(x)
  k <- min(object$dimension, ncol(x) - length(cols))
  coding <- response_coding(!is.null(object$levels), object$target)
  if (k == 0L) return(null_of(NULL, object$kernel_y, coding))
  w <- whiten(x[, -cols, drop = FALSE])
  start <- solve(w$whitening, object$directions[-cols, seq_len(k), drop = FALSE])
  d <- svd(start, nu = 0L, nv = 0L)$d
  if (!(min(d) > 1e-6 * max(d)))
    start <- symmetric_eigen(kernel_M(w$Z, object$kernel_y, object$kernel))$vectors[, seq_len(k),
                                                                                     drop = FALSE]
  response <- list(y = object$kernel_y, classes = !is.null(object$levels))
  null_of(null_predictors(w$Z, response, object$target, start, object$control), object$kernel_y,
          coding)
}

# H, an orthonormal basis of the rows `cols` of the whitening W (z = W'(x -
# mean), so beta = W eta, and beta has zero coefficients on the tested
# predictors when eta is orthogonal to those rows): the directions of z
# along which a direction of x has coefficients on them.
coordinate_basis <- function(whitening, cols) qr.Q(qr(t(whitening[cols, , drop = FALSE])))

# tr(H'MH), the part of M along the tested coordinates.
coordinate_statistic <- function(M, H) sum(H * (M %*% H))

# The columns of the model matrix that a `predictors` argument names.
tested_columns <- function(object, predictors) {
  columns_x <- colnames(object$x)
  p <- length(columns_x)
  bad <- function()
    stop(sprintf(paste0("predictors must name columns of the model matrix (%s) or terms, ",
                        "or give column numbers from 1 to %d, not %s"),
                 paste(columns_x, collapse = ", "), p, describe(predictors)), call. = FALSE)
  if (is.logical(predictors) && !is.object(predictors)) {
    if (length(predictors) != p || anyNA(predictors)) bad()
    columns <- which(predictors)
  } else if (is.numeric(predictors) && !is.object(predictors)) {
    if (anyNA(predictors) || any(predictors != round(predictors)) || any(predictors < 1) ||
        any(predictors > p)) bad()
    columns <- sort(unique(as.integer(predictors)))
  } else if (is.character(predictors) && !anyNA(predictors)) {
    labels <- attr(object$terms, "term.labels")
    # A term of the x/y interface also by the name of its column of x
    # ("a b" for the term `a b`, a factor f for all its columns).
    own <- object$predictor_names
    columns <- unlist(lapply(predictors, function(name) {
      if (name %in% columns_x) return(match(name, columns_x))
      if (name %in% labels) return(which(object$assign == match(name, labels)))
      if (name %in% own) return(which(object$assign == match(name, own)))
      stop(sprintf("predictors: %s is neither a column of the model matrix (%s) nor a term",
                   name, paste(columns_x, collapse = ", ")), call. = FALSE)
    }))
    columns <- sort(unique(columns))
  } else bad()
  if (length(columns) == 0L) stop("predictors must select at least one column", call. = FALSE)
  columns
}

