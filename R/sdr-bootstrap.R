# The bootstrap of the estimated subspaces, and what the dimension is read
# from: the ladle criterion.

# B replicates of the candidate matrix of `estimator` (a function of a
# whitened sample and its coded response), each a p x kmax matrix with
# orthonormal columns: the leading subspaces of the resample, nested (the
# first k columns span the first k directions), in the coordinates of Z.
# With `permuted` (a function of a permutation and a progressor, from
# permutation_statistics()) each replicate also draws a permutation of the
# rows (after its resample, so that the resamples do not depend on it) and
# keeps the statistics that function computes on it as the attribute
# "null", for the permutation tests of the dimension: one pass of futures
# for the bootstrap and the tests.
#
# The replicates go out in chunks, as many futures as the work pays for
# (future_count(), future-count.R; the estimator's call is costed as the
# composite on the n rows).  Each replicate draws its random numbers from
# its own stream (future_map() gives one to each element, whatever the
# chunks), so the replicates are the same on every plan and every count.
bootstrap_subspaces <- function(Z, response, estimator, target, kmax, B, seed, permuted = NULL,
                                progress) {
  each <- 1 + if (is.null(permuted)) 0 else attr(permuted, "evaluations")
  work <- B * each * composite_seconds(nrow(Z), ncol(Z))
  future_map(seq_len(B), bootstrap_replicate, Z = Z, response = response, estimator = estimator,
             target = target, kmax = kmax, permuted = permuted, progress = progress,
             seed = if (is.null(seed)) TRUE else seed, chunks = future_count(work, B))
}

# One replicate: the rows resampled and standardised again (resample()); a
# direction of the resample's whitened scale is mapped into the coordinates
# of Z.  One progress step, and one for each statistic of the permutation.
bootstrap_replicate <- function(b, Z, response, estimator, target, kmax, permuted, progress) {
  n <- nrow(Z)
  r <- resample(Z, response, sample.int(n, n, replace = TRUE), target)
  vectors <- symmetric_eigen(estimator(r$Z, r$y))$vectors[, seq_len(kmax), drop = FALSE]
  basis <- orthonormal_columns(plain_product(r$back, vectors))
  progress()
  if (!is.null(permuted)) attr(basis, "null") <- permuted(sample.int(n), progress)
  basis
}

# The ladle's bootstrap part: for k = 0, ..., kmax, the mean over the
# replicates of 1 - |det(V_k' V_k*)|, V_k the first k eigenvectors of the fit
# and V_k* those of a replicate (0 at k = 0).
variability <- function(vectors, reps, kmax) {
  c(0, vapply(seq_len(kmax), function(k) {
    V <- vectors[, seq_len(k), drop = FALSE]
    mean(vapply(reps, function(r)
      1 - abs(plain_det(plain_crossprod(V, r[, seq_len(k), drop = FALSE]))), 0))
  }, 0))
}

# The ladle criterion over k = 0, ..., kmax: the eigenvalues (the negative
# ones of the null directions as 0), normalised by their sum, and the
# bootstrap variability f, each normalised by one plus its sum over k;
# small where the (k+1)-th eigenvalue is small and the first k
# eigenvectors are stable.  The estimate is read from it by
# ladle_estimate().
ladle <- function(values, f) {
  kmax <- length(f) - 1L
  lambda <- pmax(values, 0)
  if (sum(lambda) > 0) lambda <- lambda / sum(lambda)
  lambda <- lambda[seq_len(kmax + 1L)]
  eigen_part <- lambda / (1 + sum(lambda))
  bootstrap_part <- f / (1 + sum(f))
  data.frame(k = 0:kmax, eigenvalue = eigen_part, bootstrap = bootstrap_part,
             criterion = eigen_part + bootstrap_part)
}

# The ladle's estimate: the k from 1 to kmax where the criterion is
# smallest.  (k = 0 is left to the permutation test: the eigenvalue part is
# scale-free and cannot tell the flat spectrum of noise from one direction.)
ladle_estimate <- function(table) which.min(table$criterion[-1L])
