# What the predictors' own law puts into the kernel matrix, against the
# fit: M0, the mean of M over the permutations of the response
# (permutation_mean_M(), sdr-kernel.R), for the predictors of the fit and
# for Gaussian ones of the same size.

# The shape of X against the fit: M0's eigenvalues and leading vector on
# the scale of the standardised predictors, the ratio of its largest
# eigenvalue to that of Gaussian predictors of the same n and p
# (gaussian_shape(); about 1 for Gaussian predictors, 0.9 to 1.1 over
# bench/predictor_shape.R's draws), and for each of the first k + 1
# eigenvectors v_j of the kernel fit's M the share v_j' M0 v_j / lambda_j
# of its eigenvalue that X's law alone gives.
predictor_shape <- function(object, k = object$dimension) {
  Z <- whiten(object$x)$Z
  M0 <- permutation_mean_M(Z, object$kernel_y, object$kernel)
  e0 <- symmetric_eigen(M0)
  e <- eigen_fit(object$kernel_M)
  j <- seq_len(min(k + 1L, ncol(Z)))
  V <- e$vectors[, j, drop = FALSE]
  share <- colSums(V * plain_product(M0, V)) / e$values[j]
  names(share) <- paste0("dir", j)
  lead <- unit_columns(plain_product(direction_map(object, "standardised"),
                                    e0$vectors[, 1L, drop = FALSE]))
  lead <- lead[, 1L] * sign(lead[which.max(abs(lead))])
  names(lead) <- colnames(object$x)
  list(values = e0$values, leading = lead, share = share,
       ratio = max(e0$values[1L], 0) / gaussian_shape(nrow(Z), ncol(Z), object$kernel_y,
                                                       object$kernel))
}

# The largest eigenvalue of M0 for n x p Gaussian predictors, whitened, and
# the same coded response and kernel: the level that sampling alone gives
# (a fixed draw, the session's stream and generator put back).
gaussian_shape <- function(n, p, y, kernel) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    restore_random_stream(old)
  })
  set.seed(1L, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  G <- matrix(stats::rnorm(n * p), n, p)
  symmetric_eigen(permutation_mean_M(whiten(G)$Z, y, kernel), only.values = TRUE)$values[1L]
}

# Predictors whose M0 reaches this many times the Gaussian level are far
# from what the kernel matrix assumes, and a direction of the fit whose
# eigenvalue M0 gives this share of may be their shape: summary() says
# so.  Over the draws of bench/predictor_shape.R (p = 10, n = 400)
# Gaussian, uniform and t(5) predictors gave ratios of 0.9 to 1.7, a
# log-normal column among Gaussian ones 3.8 to 7.1, four real predictor
# sets 13 to 14; one binary column among nine Gaussian ones 1.2 to 2.0,
# among three 8 to 10.  The share is 0.01 to 0.15 for the first direction
# of the single-index models there, 0.9 for the binary or log-normal
# column that the ladle counts as a second direction.
shape_warning_ratio <- 3
shape_warning_share <- 0.5

# The diagnostic as summary() prints it, for a fit of dimension k.
print_predictor_shape <- function(shape, k, digits) {
  cat(sprintf(paste0("\nShape of the predictors: what their law alone puts into the kernel matrix ",
                     "(the mean of M over the permutations of y) has largest eigenvalue %s, %s ",
                     "times that of Gaussian predictors of this size; its share of the ",
                     "eigenvalue of each direction:\n"),
              format(signif(shape$values[1L], digits)), format(signif(shape$ratio, 2))))
  print(signif(shape$share, digits))
  if (shape$ratio >= shape_warning_ratio) {
    top <- order(-abs(shape$leading))[seq_len(min(3L, length(shape$leading)))]
    cat(sprintf(paste0("Note: the predictors are far from Gaussian (most along %s, per standard ",
                       "deviation): the kernel fit's directions may lean towards their shape ",
                       "(method = \"refined\" does not assume Gaussian predictors); the tests ",
                       "hold the predictors fixed and allow for it.\n"),
                paste(sprintf("%s %.2f", names(shape$leading)[top], shape$leading[top]),
                      collapse = ", ")))
  }
  shaped <- which(shape$share[seq_len(min(k, length(shape$share)))] >= shape_warning_share)
  if (length(shaped))
    cat(sprintf(paste0("Note: the predictors' law alone gives %s of the eigenvalue of %s: %s ",
                       "be their shape rather than a direction of y.\n"),
                paste(sprintf("%.2f", shape$share[shaped]), collapse = ", "),
                paste(names(shape$share)[shaped], collapse = ", "),
                if (length(shaped) > 1L) "they may" else "it may"))
}
