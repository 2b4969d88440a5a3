# The bootstrap of the refined fit: each replicate refined again on its
# resample, for standard errors of the refined directions.  The kernel
# fit's replicates, which the ladle reads, describe the kernel matrix's
# eigenvectors, not the refined directions.

# B replicates of the refined fit at dimension k: on each resample of the
# rows (drawn as the kernel fit's bootstrap draws it, first in each
# replicate's stream, so that with the same seed the resamples are the
# same), the kernel matrix of the fit's precisions, then the refinement from
# it; each a p x k orthonormal basis of the refined subspace in the
# coordinates of Z.  The replicates run on the future framework with one
# stream each, so they are the same on every plan; one progress step each.
refined_bootstrap <- function(Z, response, target, kernel, k, control, seed) {
  progress <- progressr::progressor(steps = control$B)
  work <- control$B * refined_seconds(nrow(Z), ncol(Z))
  future_map(seq_len(control$B), refined_replicate, Z = Z, response = response,
             kernel = kernel, target = target, k = k, control = control,
             progress = progress, seed = if (is.null(seed)) TRUE else seed,
             chunks = future_count(work, control$B))
}

refined_replicate <- function(b, Z, response, kernel, target, k, control, progress) {
  n <- nrow(Z)
  rows <- sample.int(n, n, replace = TRUE)
  r <- resample(Z, response, rows, target)
  coded <- response
  coded$y <- r$y
  coded$values <- response$values[rows]
  start <- eigen_fit(kernel_M(r$Z, r$y, kernel))
  fit <- refined_fit(r$Z, coded, target, kernel, start, k, control)
  progress()
  orthonormal_columns(plain_product(r$back, fit$vectors[, seq_len(k), drop = FALSE]))
}

# A rough cost of one refined fit, for the count of futures: the products
# of at most 200 anchors' weights with the n x p^2 / 2 moments, some forty
# steps over the starts (about 3 s at n = 400 and p = 10 or at n = 200 and
# p = 20 on one core); the count moves only by the square root of an error.
refined_seconds <- function(n, p) 2e-7 * min(n, 200) * n * (p + 2)^2 / 2 + 1
