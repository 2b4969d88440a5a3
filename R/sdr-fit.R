# The fit behind both interfaces of sdr(): whitened predictors, the matrix of
# the composite on them, its eigenvectors, and the directions mapped back to
# the original scale of the predictors.

# Precision on the integer codes of a factor response: exp(-4096 / 2)
# underflows to exactly 0 in double, so points of different classes (codes
# at least 1 apart) get a y-kernel of 0, and points of the same class
# (difference exactly 0) the coordinate kernel alone, whatever the codes.
class_precision <- 4096

sdr_fit <- function(design, y, target, theta, theta_y, tune, dimension, B, seed, blocks) {
  target <- match.arg(target, c("central", "mean"))
  X <- design$X
  n <- nrow(X)
  p <- ncol(X)
  if (n <= p + 1L)
    stop(sprintf("sdr needs more than p + 1 = %d rows with no missing value, not %s",
                 p + 1L, format_count(n)), call. = FALSE)
  if (!all(is.finite(X)))
    stop(sprintf("predictors with missing or infinite values: %s",
                 paste(colnames(X)[colSums(!is.finite(X)) > 0], collapse = ", ")), call. = FALSE)
  check_full_rank(X)
  response <- code_response(y, target)
  theta <- check_precision(theta, 1 / p, "theta")
  theta_y <- if (target == "mean") NA_real_
             else if (response$classes) class_precision
             else check_precision(theta_y, 1 / stats::var(response$y), "theta_y")
  dimension <- check_dimension(dimension, p)
  B <- check_whole(B, "B", 2)
  if (!is.null(seed)) seed <- check_whole(seed, "seed", -.Machine$integer.max)
  if (!is.logical(tune) || length(tune) != 1L || is.na(tune))
    stop(sprintf("tune must be TRUE or FALSE, not %s", describe(tune)), call. = FALSE)
  estimate <- is.null(dimension) && p > 1L
  if (estimate) check_permutations(B)

  std <- standardise(X)
  # Resolved once: every resample has the n rows of X.  The fit counts its
  # own progress steps, so the tasks of a split composite count none.
  kernel <- list(target = target, classes = response$classes, blocks = check_blocks(blocks, n))
  # The given (or default) precisions, and with tune = TRUE the chosen ones.
  grid <- data.frame(theta = theta, theta_y = theta_y)
  fits <- list(eigen_fit(std$Z, response$y, theta, theta_y, kernel))
  kmax <- ladle_kmax(p)
  criterion <- NULL
  test <- NULL
  tuning <- NULL
  chosen <- 1L
  if (estimate) {
    # One progress step per bootstrap replicate and one per permutation,
    # and with tune = TRUE one per replicate of the first pass.
    progress <- progressr::progressor(steps = (2L + tune) * B)
    # Both passes draw the same resamples from one seed (each replicate
    # draws its permutation after its resample), so the replicates of the
    # chosen precisions are those of the centre on the same resamples.
    streams <- if (tune && is.null(seed)) sample.int(.Machine$integer.max, 1L) else seed
    replicates_at <- function(g, permute)
      bootstrap_subspaces(std$Z, response$y, grid$theta[g], grid$theta_y[g], kernel,
                          kmax = max(kmax, 1L), B = B, seed = streams, permute = permute,
                          progress = progress)
  }
  if (tune) {
    # The precisions are scored at the given dimension, or at the ladle's
    # estimate with the centre of the grid.
    k_tune <- dimension
    if (estimate) {
      centre <- 1L
      k_tune <- which.min(ladle(fits[[centre]]$values,
                                variability(fits[[centre]], replicates_at(centre, FALSE),
                                            kmax))$table$criterion[-1L])
    }
    if (is.null(k_tune)) k_tune <- 1L
    k_tune <- min(max(k_tune, 1L), p - (p > 1L))
    fit_at <- function(a, b)
      if (a == theta && identical(b, theta_y)) fits[[1L]]
      else eigen_fit(std$Z, response$y, a, b, kernel)
    tuned <- tune_precisions(fit_at, theta, theta_y, std$Z, response$y, kernel, k_tune)
    grid[2L, ] <- c(tuned$theta, tuned$theta_y)
    fits[[2L]] <- tuned$fit
    chosen <- 2L
    tuning <- tuned$table
  }
  if (estimate) {
    reps <- replicates_at(chosen, TRUE)
    lad <- ladle(fits[[chosen]]$values, variability(fits[[chosen]], reps, kmax))
    test <- permutation_test(fits[[chosen]], std$Z, response$y, grid$theta[chosen],
                             grid$theta_y[chosen], kernel, lapply(reps, attr, "permutation"),
                             progress)
    dimension <- estimate_dimension(lad, test)
    criterion <- lad$table
  }
  if (is.null(dimension)) dimension <- 1L
  fit <- fits[[chosen]]

  # Directions on the original scale: beta = Sigma^(-1/2) eta, of unit
  # length with the largest entry positive; eta takes the same sign.
  beta <- std$whitening %*% fit$vectors
  beta <- sweep(beta, 2L, sqrt(colSums(beta^2)), `/`)
  largest <- beta[cbind(max.col(abs(t(beta)), ties.method = "first"), seq_len(p))]
  signs <- ifelse(largest < 0, -1, 1)
  labels <- list(colnames(X), paste0("dir", seq_len(p)))
  beta <- sweep(beta, 2L, signs, `*`)
  eta <- sweep(fit$vectors, 2L, signs, `*`)
  dimnames(beta) <- dimnames(eta) <- labels

  structure(list(
    directions = beta, directions_z = eta, eigenvalues = fit$values,
    dimension = as.integer(dimension), criterion = criterion, permutation = test,
    theta = grid$theta[chosen], theta_y = grid$theta_y[chosen], tuning = tuning,
    M = fit$M, n = n, n_dropped = length(design$na.action), means = std$means,
    whitening = std$whitening, x = X, y = y, kernel_y = response$y, levels = response$levels,
    target = target, B = if (estimate) B, seed = seed,
    terms = design$terms, xlevels = design$xlevels, contrasts = design$contrasts,
    na.action = design$na.action), class = "sdr")
}

# The response as the composite takes it: for the mean target, where the
# values weigh the kernel, a numeric y centred and scaled; for the central
# target its normal scores; a factor's classes as integer codes.
code_response <- function(y, target) {
  if (is.factor(y)) {
    if (target == "mean")
      stop("a factor response has no mean: use target = \"central\"", call. = FALSE)
    y <- droplevels(y)
    if (nlevels(y) < 2L)
      stop("the response must have at least two classes", call. = FALSE)
    return(list(y = as.double(as.integer(y)), classes = TRUE, levels = levels(y)))
  }
  if (!is.numeric(y) || is.object(y) || !is.null(dim(y)) && NCOL(y) != 1L)
    stop(sprintf("the response must be a numeric vector or a factor, not %s", describe(y)),
         call. = FALSE)
  y <- as.double(y)
  if (!all(is.finite(y))) stop("the response has missing or infinite values", call. = FALSE)
  s <- stats::sd(y)
  if (s == 0) stop("the response is constant", call. = FALSE)
  y <- if (target == "mean") (y - mean(y)) / s else normal_scores(y)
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

# Centred predictors whitened by the symmetric inverse square root of their
# sample covariance.
standardise <- function(X) {
  means <- colMeans(X)
  Xc <- sweep(X, 2L, means)
  e <- eigen(crossprod(Xc) / (nrow(X) - 1), symmetric = TRUE)
  whitening <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
  whitening <- (whitening + t(whitening)) / 2
  dimnames(whitening) <- list(colnames(X), colnames(X))
  list(Z = Xc %*% whitening, means = means, whitening = whitening)
}

# The matrix of the composite on Z, and its eigen-decomposition.
composite_matrix <- function(Z, y, theta, theta_y, kernel) {
  routine <- if (kernel$target == "mean") "vecMfmn" else "vecMfcn"
  composite(routine, Z, as.double(y), theta, if (routine == "vecMfcn") theta_y, kernel$blocks,
            progress = FALSE)
}

eigen_fit <- function(Z, y, theta, theta_y, kernel) {
  M <- composite_matrix(Z, y, theta, theta_y, kernel)
  e <- eigen(M, symmetric = TRUE)
  list(M = M, values = e$values, vectors = e$vectors)
}

check_precision <- function(value, default, arg) {
  if (is.null(value)) return(default)
  if (!is.numeric(value) || is.object(value) || length(value) != 1L || !is.finite(value) ||
      value <= 0)
    stop(sprintf("%s must be NULL or a single positive number, not %s", arg, shown(value)),
         call. = FALSE)
  as.double(value)
}

check_whole <- function(value, arg, lowest) {
  if (!is.numeric(value) || is.object(value) || length(value) != 1L || !is.finite(value) ||
      value != round(value) || value < lowest || abs(value) > .Machine$integer.max)
    stop(sprintf("%s must be a whole number of at least %s, not %s", arg, format(lowest),
                 shown(value)), call. = FALSE)
  as.integer(value)
}

check_dimension <- function(dimension, p) {
  if (is.null(dimension)) return(NULL)
  if (!is.numeric(dimension) || is.object(dimension) || length(dimension) != 1L ||
      !is.finite(dimension) || dimension != round(dimension) || dimension < 0 || dimension > p)
    stop(sprintf("dimension must be NULL or a whole number from 0 to %d, not %s", p,
                 shown(dimension)), call. = FALSE)
  as.integer(dimension)
}
