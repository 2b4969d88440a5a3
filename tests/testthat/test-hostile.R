# Whatever an R caller passes through .C: sizes that cannot describe the
# arrays, odd scalars, and extreme or non-finite data.  The output arrays
# are longer than the sizes say, and the extra entries must stay as they
# were; so must the inputs.

# The six entry points: their inputs from a case, the length of the output
# the sizes describe, and the expected output for sizes that describe the arrays.
kernel_of <- function(cs) Afc_ref(cs$X, cs$y, cs$theta, cs$theta_y)
via_c <- function(name, ...) call_c(name, ...)[[length(list(...))]]
entry_points <- list(
  Afm = list(inputs = function(cs) list(cs$X, cs$y, cs$n, cs$d, cs$theta),
             out = function(n, d) n * n,
             want = function(cs) Afm_ref(cs$X, cs$y, cs$theta)),
  Afc = list(inputs = function(cs) list(cs$X, cs$y, cs$n, cs$d, cs$theta, cs$theta_y),
             out = function(n, d) n * n,
             want = function(cs) Afc_ref(cs$X, cs$y, cs$theta, cs$theta_y)),
  Mnorm = list(inputs = function(cs) list(cs$X, kernel_of(cs), cs$n, cs$d, cs$theta, cs$s),
               out = function(n, d) d * d,
               want = function(cs) reduction_by_definition(cs$X, kernel_of(cs), cs$theta, cs$s, FALSE)),
  IplusMnorm = list(inputs = function(cs) list(cs$X, kernel_of(cs), cs$n, cs$d, cs$theta, cs$s),
                    out = function(n, d) d * d,
                    want = function(cs) reduction_by_definition(cs$X, kernel_of(cs), cs$theta, cs$s, TRUE)),
  # The composites equal the kernel matrix followed by IplusMnorm with s = 1.
  vecMfmn = list(inputs = function(cs) list(cs$X, cs$y, cs$n, cs$d, cs$theta),
                 out = function(n, d) d * d,
                 want = function(cs) {
                   A <- via_c("Afm", cs$X, cs$y, cs$n, cs$d, cs$theta, double(cs$n^2))
                   via_c("IplusMnorm", cs$X, A, cs$n, cs$d, cs$theta, 1, double(cs$d^2))
                 }),
  vecMfcn = list(inputs = function(cs) list(cs$X, cs$y, cs$n, cs$d, cs$theta, cs$theta_y),
                 out = function(n, d) d * d,
                 want = function(cs) {
                   A <- via_c("Afc", cs$X, cs$y, cs$n, cs$d, cs$theta, cs$theta_y, double(cs$n^2))
                   via_c("IplusMnorm", cs$X, A, cs$n, cs$d, cs$theta, 1, double(cs$d^2))
                 }))

tail_sentinels <- c(-1.5e300, 7.25, -0, NaN, 3)
before <- -9.75  # what the output holds before the call

# Runs an entry point on an output of `length` entries plus the sentinels;
# returns the output as written, the entries past it, and the inputs after the call.
run_entry <- function(name, inputs, size) {
  res <- do.call(call_c, c(list(name), inputs, list(c(rep(before, size), tail_sentinels))))
  out <- res[[length(res)]]
  list(out = out[seq_len(size)], past = out[size + seq_along(tail_sentinels)],
       inputs = unname(res[-length(res)]))
}

# Same non-finite entries (NaN, +Inf, -Inf) and close finite ones.  With
# `finite_only`, only which entries are finite must agree: there an infinite
# input meets a zero or another infinity, and the evaluation order decides
# between NaN and an infinity.
expect_ieee <- function(got, want, finite_only, label) {
  kind <- function(v) ifelse(is.na(v), "NaN", ifelse(is.finite(v), "finite", sign(v)))
  if (finite_only) expect_identical(is.finite(got), is.finite(c(want)), label = label)
  else expect_identical(kind(got), kind(c(want)), label = label)
  f <- is.finite(got) & is.finite(c(want))
  if (any(f)) expect_equal(got[f], c(want)[f], tolerance = 1e-12, label = label)
}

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

odd_scalars <- list(`NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf, `-0` = -0, subnormal = 5e-324,
                    huge = 1e300)
cases <- c(
  list(`n = 0, d = 0` = cloud_case(0, 0), `n = 0, d = 2` = cloud_case(0, 2),
       `n = 1, d = 0` = cloud_case(1, 0), `n = 1, d = 1` = cloud_case(1, 1),
       `n = 1, d = 3` = cloud_case(1, 3), `n = 2, d = 1` = cloud_case(2, 1),
       `n = 65, d = 1` = cloud_case(65, 1), `n = 70, d = 3` = cloud_case(70, 3)),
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

test_that("every entry point writes its array exactly, and nothing past it", {
  for (label in names(cases)) {
    cs <- cases[[label]]
    for (name in names(entry_points)) {
      e <- entry_points[[name]]
      inputs <- e$inputs(cs)
      r <- run_entry(name, inputs, e$out(cs$n, cs$d))
      what <- paste(name, label)
      expect_identical(r$past, tail_sentinels, label = paste(what, "past the end"))
      expect_identical(r$inputs, inputs, label = paste(what, "inputs"))
      want <- e$want(cs)
      if (name %in% c("Afm", "Afc", "vecMfmn", "vecMfcn") || cs$n == 0)
        expect_identical(r$out, c(want), label = what)
      else
        expect_ieee(r$out, want, cs$finite_only, what)
    }
  }
})

test_that("sizes that cannot describe the arrays write nothing", {
  # Negative sizes; n * n, d * d or n * d past the largest R vector (and
  # d = 0 for a composite, which has no n x n array).  The arrays passed are
  # small, as any R caller's would be.
  sizes <- list(c(-1L, 2L), c(2L, -1L), c(-5L, -5L), c(.Machine$integer.max, 2L),
                c(1L, 46341L), c(46341L, 1L), c(46341L, 0L))
  X <- rnorm(8); y <- rnorm(4); A <- rnorm(16)
  for (nd in sizes) {
    n <- nd[1]; d <- nd[2]
    inputs <- list(Afm = list(X, y, n, d, 0.7), Afc = list(X, y, n, d, 0.7, 1.3),
                   Mnorm = list(X, A, n, d, 0.7, 1), IplusMnorm = list(X, A, n, d, 0.7, 1),
                   vecMfmn = list(X, y, n, d, 0.7), vecMfcn = list(X, y, n, d, 0.7, 1.3))
    for (name in names(inputs)) {
      # A composite has no n x n array: n = 46341 with d = 1 describes arrays
      # longer than these.
      if (grepl("^vec", name) && n == 46341L && d > 0L) next
      r <- run_entry(name, inputs[[name]], 4)
      label <- paste(name, "n, d =", toString(nd))
      expect_identical(c(r$out, r$past), c(rep(before, 4), tail_sentinels), label = label)
      expect_identical(r$inputs, inputs[[name]], label = paste(label, "inputs"))
    }
  }
})
