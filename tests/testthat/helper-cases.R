# Tables of inputs shared by several test files.

# A cloud of n points in d coordinates for the entry points through .C (n
# and d as integers), and the precisions; `edit` changes it.  finite_only:
# only which outputs are finite is fixed (test-hostile.R).
cloud_case <- function(n, d, seed = 5, theta = 0.7, theta_y = 1.3, s = 1.5, edit = identity) {
  set.seed(seed)
  cs <- list(X = matrix(rnorm(n * d), n, d), y = rnorm(n), n = as.integer(n), d = as.integer(d),
             theta = theta, theta_y = theta_y, s = s, finite_only = FALSE)
  edit(cs)
}
with_X <- function(value, finite_only = FALSE) function(cs) {
  cs$X[5, 2] <- value; cs$finite_only <- finite_only; cs
}
with_y <- function(value) function(cs) { cs$y[66] <- value; cs }

# Whatever an R caller may pass: empty and small sizes, odd scalars, and
# extreme or non-finite data.
odd_scalars <- list(`NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf, `-0` = -0, subnormal = 5e-324,
                    huge = 1e300)
hostile_cases <- c(
  list(`n = 0, d = 0` = cloud_case(0, 0), `n = 0, d = 2` = cloud_case(0, 2),
       `n = 1, d = 0` = cloud_case(1, 0), `n = 1, d = 1` = cloud_case(1, 1),
       `n = 1, d = 3` = cloud_case(1, 3), `n = 2, d = 1` = cloud_case(2, 1),
       `n = 10, d = 2` = cloud_case(10, 2), `n = 65, d = 1` = cloud_case(65, 1),
       `n = 70, d = 3` = cloud_case(70, 3), `n = 130, d = 4` = cloud_case(130, 4)),
  setNames(lapply(odd_scalars, function(v) cloud_case(70, 3, theta = v)),
           paste("theta =", names(odd_scalars))),
  setNames(lapply(odd_scalars, function(v) cloud_case(70, 3, theta_y = v)),
           paste("theta_y =", names(odd_scalars))),
  setNames(lapply(odd_scalars, function(v) cloud_case(70, 3, s = v)),
           paste("s =", names(odd_scalars))),
  list(`X has NaN` = cloud_case(70, 3, edit = with_X(NaN)),
       `X has Inf` = cloud_case(70, 3, edit = with_X(Inf, finite_only = TRUE)),
       `X has -Inf` = cloud_case(70, 3, edit = with_X(-Inf, finite_only = TRUE)),
       `X has 1e300` = cloud_case(70, 3, edit = with_X(1e300)),
       `y has NaN` = cloud_case(70, 3, edit = with_y(NaN)),
       `y has Inf` = cloud_case(70, 3, edit = with_y(Inf)),
       `y has -Inf` = cloud_case(70, 3, edit = with_y(-Inf)),
       # y^2 overflows on the diagonal of Afm's kernel: the infinity meets
       # other infinities in the per-point weights.
       `y has 1e300` = cloud_case(70, 3, edit = function(cs) {
         cs$y[66] <- 1e300; cs$finite_only <- TRUE; cs
       })))

# Points far from the origin relative to their spread (test-reduction-offset.R):
# spread sd around (1e3, 1e3), or a longitude/latitude-like cloud around
# (100, 45), with theta about 1e-3 / spread; and, per cloud, the factors
# 1 + 1e-3 u (u uniform) that make its kernel matrix asymmetric.
far_clouds <- function() {
  cases <- data.frame(n = c(128, 129, 129, 1000, 500), theta = c(1e6, 1e4, 1e6, 1e6, 4669),
                      centre = c(1e3, 1e3, 1e3, 1e3, NA), sd = c(1e-9, 1e-7, 1e-9, 1e-9, 0.01))
  set.seed(16)
  lapply(seq_len(nrow(cases)), function(r) {
    n <- cases$n[r]
    centre <- if (is.na(cases$centre[r])) c(100, 45) else c(1e3, 1e3)
    X <- rep(centre, each = n) + matrix(rnorm(n * 2), n) * cases$sd[r]
    y <- rnorm(n)
    list(X = X, y = y, theta = cases$theta[r], skew = 1 + 1e-3 * runif(n * n),
         label = sprintf("n = %d, theta = %g", n, cases$theta[r]))
  })
}
