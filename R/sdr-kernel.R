# The kernel of the fit: one value that says what M is (the target, the two
# precisions, whether the response is classes, the blocks of the
# composite), and kernel_M(), the one place the composite is chosen.

# Precision on the integer codes of a factor response: exp(-4096 / 2)
# underflows to exactly 0 in double, so points of different classes (codes
# at least 1 apart) get a y-kernel of 0, and points of the same class
# (difference exactly 0) the coordinate kernel alone, whatever the codes.
class_precision <- 4096

# The default precisions: a typical pair of the p whitened predictors, with
# |z_i - z_j|^2 about 2p, gets exp(-1) from theta = 1 / p; a typical pair of
# coded responses exp(-1) from 1 / var.
default_theta <- function(p) 1 / p
default_theta_y <- function(coded) 1 / stats::var(coded)

# The kernel of a fit, as one value: target "central" (vecMfcn, theta_y a precision
# on the coded response) or "mean" (vecMfmn, theta_y NA); classes TRUE for a
# factor response; blocks the resolved count of blocks.
sdr_kernel <- function(target, theta, theta_y, classes, blocks)
  structure(list(target = target, theta = theta, theta_y = theta_y, classes = classes,
                 blocks = blocks), class = "sdr_kernel")

# The kernel of a fit on p predictors and a coded response: the precisions
# given or by default, checked.
fit_kernel <- function(target, theta, theta_y, response, p, blocks) {
  theta <- check_precision(theta, default_theta(p), "theta")
  theta_y <- if (target == "mean") NA_real_
             else if (response$classes) class_precision
             else check_precision(theta_y, default_theta_y(response$y), "theta_y")
  sdr_kernel(target, theta, theta_y, response$classes, blocks)
}

# The same kernel at other precisions (a point of the tuning grid).
with_precisions <- function(kernel, theta, theta_y) {
  kernel$theta <- theta
  kernel$theta_y <- theta_y
  kernel
}

# The p x p matrix of the kernel on whitened predictors Z and the coded
# response y; with landmarks (positions of rows, set by the fit) their
# approximation of it.  The fit counts its own progress steps, so the tasks
# of a split composite count none.
kernel_M <- function(Z, y, kernel) {
  M <- if (!is.null(kernel$landmarks)) landmark_kernel_M(Z, y, kernel)
       else if (kernel$target == "mean")
         composite("vecMfmn", Z, as.double(y), kernel$theta, NULL, kernel$blocks, progress = FALSE)
       else
         composite("vecMfcn", Z, as.double(y), kernel$theta, kernel$theta_y, kernel$blocks,
                   progress = FALSE)
  if (!all(is.finite(M)))
    stop(sprintf("the kernel's matrix M at theta = %s, theta_y = %s has non-finite entries",
                 format(kernel$theta), format(kernel$theta_y)), call. = FALSE)
  M
}

# The candidate-matrix estimator of the kernel, as select_dimension() takes
# it: a function of a whitened sample and its coded response.  Made here, so
# that its environment holds the kernel alone (it travels to the workers).
kernel_estimator <- function(kernel) function(Z, y) kernel_M(Z, y, kernel)

# A candidate matrix and its eigen-decomposition, eigenvalues decreasing
# (the same doubles whatever the BLAS: plain-algebra.R).
eigen_fit <- function(M) {
  e <- symmetric_eigen(M)
  list(M = M, values = e$values, vectors = e$vectors)
}

# Eigenvalues equal to rounding: those of M carry errors of a few units of
# roundoff of the largest (the sums of the composite, then the Jacobi
# sweeps), so two within 64 p of them cannot be told apart.
tied_eigenvalues <- function(a, b, values)
  abs(a - b) <= 64 * length(values) * .Machine$double.eps * max(abs(values))

# M a multiple of the identity holds nothing of the data: every direction
# is an eigenvector, and the decomposition's order alone would pick the
# directions.  It happens where the precisions are so large that the kernel
# of every two distinct points underflows to 0, leaving the identity term.
check_kernel_spectrum <- function(values, kernel) {
  p <- length(values)
  if (p < 2L || !tied_eigenvalues(values[1L], values[p], values)) return(invisible())
  stop(sprintf(paste0("M is a multiple of the identity (every eigenvalue %s) at theta = %s%s: ",
                      "it holds nothing of the data, as when the kernel of every two distinct ",
                      "points is 0; take smaller precisions (by default theta = 1/p%s)"),
               format(signif(values[1L], 6)), format(kernel$theta),
               if (is.na(kernel$theta_y) || kernel$classes) ""
               else sprintf(", theta_y = %s", format(kernel$theta_y)),
               if (is.na(kernel$theta_y) || kernel$classes) ""
               else ", theta_y = 1 / var of the response's normal scores"), call. = FALSE)
}

# The first k directions are those of a subspace only where the k-th
# eigenvalue is above the (k+1)-th: tied, any rotation of the two
# directions is as good, and the one returned is the decomposition's.
check_dimension_gap <- function(values, k) {
  p <- length(values)
  if (k < 1L || k >= p || !tied_eigenvalues(values[k], values[k + 1L], values))
    return(invisible())
  warning(sprintf(paste0("eigenvalues %d and %d of M are equal to rounding (%s): %s not ",
                         "determined by the data (any rotation of directions %d and %d does as ",
                         "well)"),
                  k, k + 1L, format(signif(values[k], 6)),
                  if (k == 1L) "the first direction is"
                  else sprintf("the first %d directions are", k), k, k + 1L), call. = FALSE)
}

check_precision <- function(value, default, arg) {
  if (is.null(value)) return(default)
  if (!is.numeric(value) || is.object(value) || length(value) != 1L || !is.finite(value) ||
      value <= 0)
    stop(sprintf("%s must be NULL or a single positive number, not %s", arg, shown(value)),
         call. = FALSE)
  as.double(value)
}

# The landmarks of a fit's kernel, set up once: for "auto", none (the
# exact M) up to landmark_exact_rows rows, else the order in which up to
# landmark_most(n) rows become landmarks; a number m takes m rows (all of
# them when m >= n); NULL, none.  The order is drawn once, here, so the fit
# is the same on every plan.  The same positions serve every resample,
# whose rows at them are draws from the data as well, and every
# permutation of the response.
kernel_landmark_order <- function(landmarks, n, seed) {
  exact <- is.null(landmarks) || identical(landmarks, "auto") && n <= landmark_exact_rows
  if (exact) return(NULL)
  size <- if (identical(landmarks, "auto")) landmark_most(n) else min(n, landmarks)
  landmark_order(n, size, seed)
}

# The dimension whose leading subspace "auto" follows as it grows the
# landmarks: the given one (within 1 and p - 1), or the first direction
# when it is estimated.
landmark_dimension <- function(dimension, p)
  if (is.null(dimension)) 1L else max(1L, min(dimension, p - 1L))

# The kernel's fit (eigen_fit()) on the data, with its landmark rows
# (positions in Z) from `order` (none for the exact M): a number of
# landmarks takes them all; "auto" grows them at the kernel's own
# precisions (a narrow kernel needs more) until the leading k-subspace
# stops moving.
kernel_fit <- function(kernel, landmarks, Z, y, order, k) {
  if (is.null(order)) return(list(kernel = kernel, fit = eigen_fit(kernel_M(Z, y, kernel))))
  problem <- landmark_problem(Z, y, kernel$theta, kernel$theta_y, kernel$target, kernel$classes)
  order <- distinct_landmarks(problem, order)
  if (!identical(landmarks, "auto")) {
    kernel$landmarks <- order
    return(list(kernel = kernel, fit = eigen_fit(kernel_M(Z, y, kernel))))
  }
  steps <- ceiling(log2(length(order) / landmark_start)) + 1L
  progress <- progressr::progressor(steps = max(1L, steps))
  grown <- grow_landmarks(problem, order, k, landmark_tolerance(nrow(Z)), progress)
  kernel$landmarks <- grown$rows
  list(kernel = kernel, fit = eigen_fit(grown$M))
}
