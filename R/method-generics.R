# The methods of sdr() as objects, as the dr package gives each method a
# class: `method = "kernel"` makes kernel_method(), `method = "refined"`
# refined_method(), each defined with its generics in a file of its own
# (method-kernel.R, method-refined.R).  The fit calls the generics below,
# never asks which method it has, and a method's fit carries a class of its
# own (c("sdr_refined", "sdr")) for what its results say and hold.

# The method of name `name`: the value of the function <name>_method of the
# package.  A function of the package whose name ends in "_method" is the
# constructor of a method, and nothing else.
method_of <- function(name) {
  known <- method_names()
  if (!is.character(name) || length(name) != 1L || !name %in% known)
    stop(sprintf("method must be %s, not %s",
                 paste(dQuote(known, FALSE), collapse = " or "), shown_choice(name)),
         call. = FALSE)
  get(paste0(name, "_method"), envir = asNamespace("quorvale"), mode = "function")()
}

method_names <- function()
  sort(sub("_method$", "", ls(asNamespace("quorvale"), pattern = "^[a-z]+_method$")))

# A method: its name and class, c("<name>_method", "sdr_method").
method_object <- function(name, ...)
  structure(list(name = name, ...), class = c(paste0(name, "_method"), "sdr_method"))

## Generics of a method, called by the fit --------------------------------

# The directions of the method on the problem, from the kernel fit
# `kernel_fit` (eigen_fit() of the kernel's M at the chosen precisions) and
# the dimension: the given one, or the one selected on the kernel's M
# (`selected`).  Returns list(vectors, values, M, dimension, method, class,
# refinement): the p directions on the whitened scale (columns of
# `vectors`), their eigenvalues, the p x p matrix of the fit, its
# dimension, the name and the class of the fit made (a method that has
# nothing to add on a problem gives the kernel fit's), and what the method
# keeps of its own work (NULL for none).
method_directions <- function(method, problem, kernel_fit, selected)
  UseMethod("method_directions")

# The method's own bootstrap replicates of the directions `fit` (as
# method_directions() gives them) with the kernel `kernel` (its
# precisions chosen), each a p x k orthonormal basis on the whitened
# scale, or NULL where the bootstrap of the dimension serves (the kernel
# fit's) or the method was not asked for one.
method_bootstrap <- function(method, problem, fit, kernel) UseMethod("method_bootstrap")

## Generics of a fit, by its class ----------------------------------------

# What print() and summary() say of the method of a fit: list(line, the
# line "Method: ..."; statistic_of and tests_of, the matrix whose
# eigenvalues the permutation tests read; eigen_heading; replicates_of,
# what the bootstrap replicates are of; no_errors, why a fit with an
# estimated dimension has no standard errors, or NULL; details, NULL or
# list(heading, table) of what the method keeps of its work).
method_description <- function(object) UseMethod("method_description")

# The bootstrap replicates of the fit's directions that vcov() and
# confint() read, or NULL; with `need`, an error that says why there are
# none.
direction_replicates <- function(object, need = FALSE) UseMethod("direction_replicates")

# Whether the first k directions of the fit at a larger dimension are its
# fit at k (so that one refit serves every k of a cross-validation).
nested_directions <- function(object) UseMethod("nested_directions")

# The fit's directions refitted by its method on a problem set up on some
# of its rows (a fold of the response model's cross-validation), from that
# problem's kernel fit `fitted` (kernel_fit()'s value): the first k of them,
# p x k on the problem's whitened scale.
fold_fit_directions <- function(object, problem, fitted, k) UseMethod("fold_fit_directions")
