# The kernel method (method = "kernel", the default): the directions are
# the eigenvectors of the kernel's M on the whitened predictors.  Its fit
# is of class "sdr", whose methods of the generics of method-generics.R every
# other method's fit inherits.

kernel_method <- function() method_object("kernel")

method_directions.kernel_method <- function(method, problem, kernel_fit, selected)
  c(kernel_fit[c("vectors", "values", "M")],
    list(dimension = selected, method = "kernel", class = "sdr", refinement = NULL))

# The bootstrap of the dimension is of the kernel's M: its replicates are
# those of the fit's directions.
method_bootstrap.kernel_method <- function(method, problem, fit, kernel) NULL

method_description.sdr <- function(object)
  list(line = "Method: kernel (the eigenvectors of M)", statistic_of = "", tests_of = "M",
       eigen_heading = "Eigenvalues of M:", replicates_of = "", no_errors = NULL,
       details = NULL)

direction_replicates.sdr <- function(object, need = FALSE) {
  if (need && is.null(object$bootstrap))
    stop(paste0("the fit has no bootstrap replicates: the dimension was given, so sdr() ran ",
                "no bootstrap (fit with dimension = NULL for standard errors)"), call. = FALSE)
  object$bootstrap
}

# The eigenvectors of M are nested: the first k of them are the fit at k.
nested_directions.sdr <- function(object) TRUE

# The kernel fit on the fold's rows.
fold_fit_directions.sdr <- function(object, problem, fitted, k)
  fitted$fit$vectors[, seq_len(k), drop = FALSE]
