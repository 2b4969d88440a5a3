# Temporary: the pieces of the fit these files use, until the fit exposes them.
whiten <- function(X) standardise(X)
fit_estimator <- function(object) {
  kernel <- list(target = object$target, classes = !is.null(object$levels), blocks = 1L)
  function(Z, y) composite_matrix(Z, y, object$theta, object$theta_y, kernel)
}
