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
  finite_M(M, kernel)
}

finite_M <- function(M, kernel) {
  if (!all(is.finite(M)))
    stop(sprintf("the kernel's matrix M at theta = %s, theta_y = %s has non-finite entries",
                 format(kernel$theta), format(kernel$theta_y)), call. = FALSE)
  M
}

# The candidate-matrix estimator of the kernel, as select_dimension() takes
# it: a function of a whitened sample and its coded response, with the
# attribute "permutation_mean", the function of the same giving the mean of
# its matrix over the permutations of the response, and the attribute
# "kernel", from which a replicate with landmarks is computed from its
# description over the data (replicate_M()).  Made here, so that its
# environment holds the kernel alone (it travels to the workers).
kernel_estimator <- function(kernel)
  structure(function(Z, y) kernel_M(Z, y, kernel),
            permutation_mean = function(Z, y) permutation_mean_M(Z, y, kernel), kernel = kernel)

# The mean of M over the permutations of the response, in closed form.
#
# Along a direction of the whitened predictors that is Gaussian and
# independent of the others and of y, M has an expected contribution of
# exactly zero: what the kernel matrix assumes of X.  A binary, discrete
# or skewed direction contributes something even when y ignores it, and
# so do non-linear dependences among the predictors; the response then
# only modulates it.  Permuting y breaks every link between y and X and
# leaves that part: its mean over all n! permutations, M0, is the part of
# M that X's law alone gives.  For Gaussian predictors M0 is of the order
# of the noise; where it is comparable with an eigenvalue of M, that
# eigenvalue may be X's shape rather than y's information, and the
# kernel fit's directions may lean towards it.
#
# M is linear in the kernel matrix A, M(A) = (1/n^2) sum_ij A_ij G_ij +
# theta sum(A) / n^2 I with G_ij = ((theta+1) z_i - theta z_j)((theta+1)
# z_j - theta z_i)', so M0 = M(E A).  Off the diagonal E A_ij = Kx_ij c,
# Kx the kernel of the predictors alone and c the mean over pairs i != j
# of the response's factor (exp(-theta_y (y_i - y_j)^2 / 2) for the
# central target, 1 for two points of one class and 0 otherwise, y_i y_j
# for the mean target); on it E A_ii = w (1, or the mean of y_i^2 for the
# mean target).  With MX = M(Kx), itself a composite (a constant
# response), and D = M(I) = (Z'Z / n + theta I) / n,
#   M0 = c (MX - D) + w D.

# M0 for the whitened predictors Z, the coded response y and the kernel
# (with landmarks, their approximation of MX).  It depends on y only
# through the multiset of its values, the same for every permutation.
permutation_mean_M <- function(Z, y, kernel) {
  n <- nrow(Z)
  constant <- if (kernel$target == "mean") rep(1, n) else rep(0, n)
  MX <- kernel_M(Z, constant, kernel)
  D <- (plain_crossprod(Z) / n + diag(kernel$theta, ncol(Z))) / n
  weights <- response_pair_mean(y, kernel)
  M0 <- weights$off * (MX - D) + weights$on * D
  (M0 + t(M0)) / 2
}

# The mean of the response's factor of the kernel over the pairs i != j
# (`off`) and over the pairs i = i (`on`).  For a numeric response of the
# central target the mean over pairs is taken on up to 2000 of the sorted
# values, evenly spaced (their pairs estimate it to about a part in a
# thousand at any n).
response_pair_mean <- function(y, kernel) {
  n <- length(y)
  if (kernel$target == "mean")
    return(list(off = (sum(y)^2 - sum(y^2)) / (n * (n - 1)), on = sum(y^2) / n))
  if (kernel$classes) {
    counts <- tabulate(as.integer(y))
    return(list(off = sum(counts * (counts - 1)) / (n * (n - 1)), on = 1))
  }
  v <- sort(y)[evenly_spaced(n, 2000L)]
  m <- length(v)
  pairs <- exp(-kernel$theta_y * outer(v, v, `-`)^2 / 2)
  list(off = (sum(pairs) - m) / (m * (m - 1)), on = 1)
}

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
