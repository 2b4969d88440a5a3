# The generics of a fitted model, as lm's behave: the formula, the model
# frame and matrix, the number of observations, and the fitted values and
# residuals of the response through the smoother on the sufficient
# predictors.

#' The model behind an sdr fit: formula, data, fitted values and residuals
#'
#' The generics of a fitted model, as they behave for [lm()].
#' `formula()` is two-sided (for the x/y interface, with the names the fit
#' gave the response and the columns), so [update()] takes a new formula
#' such as `. ~ . - carb` for a fit of the formula interface. The model
#' frame is the data the fit used (rows dropped by `na.action` left out);
#' the model matrix is [lm()]'s, intercept column included, although the
#' fit itself uses the other columns only (it centres the predictors).
#' `fitted()` and `residuals()` are those of the response predicted from
#' the first `k` sufficient predictors (see [predict.sdr()]): for a factor
#' response, the class probabilities and the class indicators minus them.
#' With [na.exclude()] they are padded with `NA` as for `lm`.
#'
#' @param x,object,formula A fit of [sdr()].
#' @param formula. Changes to the formula, as for [update.formula()].
#' @param k The number of sufficient predictors the response is predicted
#'   from, by default that of the response model the fit keeps, as for
#'   [predict.sdr()].
#' @param smoother The response model, as for [predict.sdr()].
#' @param ... For `update()`, arguments of [sdr()] to change; for
#'   `model.frame()`, `data`, `subset` or `na.action` to rebuild the frame
#'   with; otherwise ignored.
#'
#' @return `formula()` a formula; `update()` the new fit (or its call with
#'   `evaluate = FALSE`); `model.frame()` a data frame with its terms;
#'   `model.matrix()` the design matrix with its `assign` and `contrasts`
#'   attributes; `nobs()` the number of rows used; `fitted()` and
#'   `residuals()` a vector named by row, or a matrix with one column per
#'   class.
#'
#' @examples
#' fit <- sdr(mpg ~ ., data = mtcars, dimension = 1)
#' formula(fit)
#' smaller <- update(fit, . ~ . - carb)
#' formula(smaller)
#' nobs(fit)
#' head(model.matrix(fit))
#' plot(fitted(fit), residuals(fit))
#' @name sdr-generics
NULL

#' @rdname sdr-generics
#' @export
formula.sdr <- function(x, ...) x$formula

#' @rdname sdr-generics
#' @export
update.sdr <- function(object, formula., ...) {
  if (!missing(formula.) && is.null(object$call$formula))
    stop("a new formula needs a fit of the formula interface: sdr(y ~ ..., data = )",
         call. = FALSE)
  NextMethod()
}

#' @rdname sdr-generics
#' @export
model.frame.sdr <- function(formula, ...) {
  dots <- list(...)
  changed <- dots[match(c("data", "na.action", "subset"), names(dots), 0L)]
  if (length(changed) == 0L) return(formula$model)
  fcall <- formula$call
  if (is.null(fcall$formula))
    stop("data, subset and na.action apply to a fit of the formula interface", call. = FALSE)
  fcall <- fcall[c(1L, match(c("formula", "data", "subset", "na.action"), names(fcall), 0L))]
  fcall$drop.unused.levels <- TRUE
  fcall[[1L]] <- quote(stats::model.frame)
  fcall$xlev <- formula$xlevels
  fcall$formula <- stats::terms(formula(formula))
  fcall[names(changed)] <- changed
  if (is.null(fcall$na.action)) fcall$na.action <- stats::na.omit
  eval(fcall, environment(formula(formula)))
}

#' @rdname sdr-generics
#' @export
model.matrix.sdr <- function(object, ...) {
  X <- stats::model.matrix(object$terms, model.frame(object), contrasts.arg = object$contrasts)
  colnames(X) <- named_columns(colnames(X), attr(X, "assign"), object$terms,
                               object$predictor_names)
  X
}

#' @rdname sdr-generics
#' @export
nobs.sdr <- function(object, ...) object$n

#' @rdname sdr-generics
#' @export
fitted.sdr <- function(object, k = NULL, smoother = NULL, ...) {
  type <- if (is.null(object$levels)) "response" else "prob"
  stats::napredict(object$na.action, training_predictions(object, k, type, smoother))
}

#' @rdname sdr-generics
#' @export
residuals.sdr <- function(object, k = NULL, smoother = NULL, ...) {
  type <- if (is.null(object$levels)) "response" else "prob"
  values <- training_predictions(object, k, type, smoother)
  observed <- response_targets(object)
  dimnames(observed) <- dimnames(as.matrix(values))
  out <- if (is.null(object$levels)) observed[, 1L] - values else observed - values
  stats::naresid(object$na.action, out)
}

# The model matrix of new rows, coded through the fit's terms, factor
# levels and contrasts, with the fit's columns (rows with a missing
# predictor kept, as NA).  A matrix is taken as a data frame, its columns
# named after the fit's predictors when it has no names.
new_design <- function(object, newdata) {
  if (is.matrix(newdata)) {
    newdata <- as.data.frame(newdata, optional = TRUE)
    if (!is.null(object$predictor_names) && ncol(newdata) == length(object$predictor_names) &&
        (is.null(names(newdata)) || all(!nzchar(names(newdata)))))
      names(newdata) <- object$predictor_names
  }
  if (!is.data.frame(newdata) && !is.list(newdata))
    stop(sprintf("newdata must be a data frame, not %s", describe(newdata)), call. = FALSE)
  mf <- plain_frame(stats::model.frame(object$terms, newdata, na.action = stats::na.pass,
                                       xlev = object$xlevels))
  classes <- attr(object$terms, "dataClasses")
  if (!is.null(classes))
    tryCatch(stats::.checkMFClasses(classes, mf), error = function(e)
      stop(sprintf("newdata does not match the fit: %s", conditionMessage(e)), call. = FALSE))
  X <- stats::model.matrix(object$terms, mf, contrasts.arg = object$contrasts)
  colnames(X) <- named_columns(colnames(X), attr(X, "assign"), object$terms,
                               object$predictor_names)
  lacking <- setdiff(colnames(object$x), colnames(X))
  if (length(lacking))
    stop(sprintf("newdata does not give the columns %s of the fit's model matrix",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  X[, colnames(object$x), drop = FALSE]
}
