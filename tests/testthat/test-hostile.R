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
               want = function(cs) reduction_by_definition(cs$X, kernel_of(cs), cs$theta, cs$s,
                                                           identity_term = FALSE)),
  IplusMnorm = list(inputs = function(cs) list(cs$X, kernel_of(cs), cs$n, cs$d, cs$theta, cs$s),
                    out = function(n, d) d * d,
                    want = function(cs) reduction_by_definition(cs$X, kernel_of(cs), cs$theta, cs$s,
                                                                identity_term = TRUE)),
  # What the composites write is their two stages' (test-composite.R); here,
  # that an array longer than d x d changes nothing of it.
  vecMfmn = list(inputs = function(cs) list(cs$X, cs$y, cs$n, cs$d, cs$theta),
                 out = function(n, d) d * d,
                 want = function(cs) via_c("vecMfmn", cs$X, cs$y, cs$n, cs$d, cs$theta,
                                           double(cs$d^2))),
  vecMfcn = list(inputs = function(cs) list(cs$X, cs$y, cs$n, cs$d, cs$theta, cs$theta_y),
                 out = function(n, d) d * d,
                 want = function(cs) via_c("vecMfcn", cs$X, cs$y, cs$n, cs$d, cs$theta,
                                           cs$theta_y, double(cs$d^2))))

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

# The cases: hostile_cases (helper-cases.R).
test_that("every entry point writes its array exactly, and nothing past it", {
  for (label in names(hostile_cases)) {
    cs <- hostile_cases[[label]]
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

test_that("sizes that give nothing to write, or cannot describe the arrays, write nothing", {
  # Empty and negative sizes; n * n, d * d or n * d past the largest R vector
  # (and d = 0 for a composite, which has no n x n array).  The arrays passed
  # are small, as any R caller's would be.  n = 0 with d > 0 gives the
  # reductions and composites a d x d matrix of NaN to write (the table
  # above), and n > 0 with d = 0 the kernels an n x n matrix.
  all <- c("Afm", "Afc", "Mnorm", "IplusMnorm", "vecMfmn", "vecMfcn")
  sizes <- list(list(c(-1L, 2L), all), list(c(2L, -1L), all), list(c(-5L, -5L), all),
                list(c(-3L, -3L), all), list(c(0L, 0L), all),
                list(c(0L, 2L), c("Afm", "Afc")), list(c(3L, 0L), all[3:6]),
                list(c(.Machine$integer.max, 2L), all), list(c(1L, 46341L), all),
                # A composite has no n x n array: n = 46341 with d = 1
                # describes arrays longer than these.
                list(c(46341L, 1L), all[1:4]), list(c(46341L, 0L), all))
  X <- rnorm(8); y <- rnorm(4); A <- rnorm(16)
  for (size in sizes) {
    nd <- size[[1]]
    n <- nd[1]; d <- nd[2]
    inputs <- list(Afm = list(X, y, n, d, 0.7), Afc = list(X, y, n, d, 0.7, 1.3),
                   Mnorm = list(X, A, n, d, 0.7, 1), IplusMnorm = list(X, A, n, d, 0.7, 1),
                   vecMfmn = list(X, y, n, d, 0.7), vecMfcn = list(X, y, n, d, 0.7, 1.3))
    for (name in size[[2]]) {
      r <- run_entry(name, inputs[[name]], 4)
      label <- paste(name, "n, d =", toString(nd))
      expect_identical(c(r$out, r$past), c(rep(before, 4), tail_sentinels), label = label)
      expect_identical(r$inputs, inputs[[name]], label = paste(label, "inputs"))
    }
  }
})

test_that("the R functions at n = 0 or d = 0", {
  expect_identical(Mnorm(matrix(0, 0, 2), matrix(0, 0, 0), 1), matrix(NaN, 2, 2))
  expect_identical(IplusMnorm(matrix(0, 0, 3), matrix(0, 0, 0), 1), matrix(NaN, 3, 3))
  expect_identical(vecMfcn(matrix(0, 0, 2), numeric(0), 1, 1), matrix(NaN, 2, 2))
  expect_identical(dim(vecMfmn(matrix(0, 5, 0), rnorm(5), 1)), c(0L, 0L))
})

# The statistics layer, as a hostile user calls it: each case once gave a
# wrong answer, a different answer on each call, or a message that did not
# say what was wrong.
hostile_data <- function() {
  set.seed(1)
  n <- 200
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n))
  d$y <- sin(d$x1) + 0.1 * rnorm(n)
  d
}

test_that("the response among the predictors is dropped, as lm drops it", {
  d <- hostile_data()
  without <- sdr(y ~ x1 + x2, d, dimension = 1)
  # model.matrix() of the terms with the response deleted gives its term a
  # column that nothing writes: once a different predictor on each call.
  for (i in 1:2)
    expect_warning(within <- sdr(y ~ x1 + x2 + y, d, dimension = 1),
                   "^the response appeared on the right-hand side and was dropped: y$")
  expect_identical(within[c("x", "M", "directions")], without[c("x", "M", "directions")])
  expect_identical(formula(within), y ~ x1 + x2)
  expect_warning(updated <- update(sdr(y ~ ., d, dimension = 1), . ~ . + y), "dropped: y$")
  expect_identical(colnames(updated$x), c("x1", "x2", "x3"))
  # Every term that holds the response goes, an interaction too; nothing left is an error.
  expect_warning(inter <- sdr(y ~ x1 * y + x2, d, dimension = 1), "dropped: y, y:x1$")
  expect_identical(inter$M, without$M)
  expect_error(suppressWarnings(sdr(y ~ y, d)), "^the model has no predictors$")
})

test_that("standardised directions keep their digits at extreme units", {
  d <- hostile_data()
  unscaled <- sdr(y ~ ., d, B = 20, seed = 1)
  std <- standardised_directions(unscaled)
  se <- sqrt(diag(vcov(unscaled, scale = "standardised")))
  # stats::sd underflows at 1e-170 and overflows at 1e155; with 1e-160 and
  # 1e160 in one fit the original-scale directions hold subnormal numbers.
  units <- list(`x1 1e-170` = c(1e-170, 1, 1), `x1 1e155` = c(1e155, 1, 1),
                `x1 1e-160, x2 1e160` = c(1e-160, 1e160, 1))
  for (label in names(units)) {
    scaled <- d
    scaled[1:3] <- sweep(as.matrix(d[1:3]), 2L, units[[label]], `*`)
    fit <- sdr(y ~ ., scaled, B = 20, seed = 1)
    got <- standardised_directions(fit)
    # The sign follows coef(), whose largest entry is positive.
    expect_equal(got * sign(got[1, 1]), std * sign(std[1, 1]), tolerance = 1e-10, label = label)
    expect_equal(sqrt(diag(vcov(fit, scale = "standardised"))), se, tolerance = 1e-8,
                 label = label)
  }
})

test_that("a spectrum tied to rounding is refused, or warned of at the dimension", {
  d <- hostile_data()
  # Precisions that leave every distinct pair a kernel of 0 (M = c I exactly,
  # or to one unit of roundoff for theta_y), before any bootstrap is run.
  flat <- "^M is a multiple of the identity \\(every eigenvalue .*\\) at theta = 1e\\+10"
  expect_error(sdr(y ~ ., d, theta = 1e10, dimension = 1), flat)
  expect_error(sdr(y ~ ., d, theta = 1e10, B = 20), flat)
  expect_error(sdr(y ~ ., d, theta_y = 1e10, dimension = 1), "theta_y = 1e\\+10: it holds nothing")
  # A design symmetric under a quarter turn of (x1, x2), with y a function
  # of x1^2 + x2^2 and x3: M's first two eigenvalues are equal, so one
  # direction is not determined, two are.
  set.seed(3)
  a <- rnorm(50); b <- rnorm(50); c3 <- rnorm(50)
  X <- rbind(cbind(a, b, c3), cbind(-b, a, c3), cbind(-a, -b, c3), cbind(b, -a, c3))
  colnames(X) <- c("x1", "x2", "x3")
  y <- X[, 1]^2 + X[, 2]^2 + 0.3 * X[, 3]
  expect_warning(sdr(x = X, y = y, dimension = 1),
                 "^eigenvalues 1 and 2 of M are equal to rounding .*: the first direction is not determined")
  expect_no_warning(two <- sdr(x = X, y = y, dimension = 2))
  expect_lt(max(abs(two$directions[3, 1:2])), 1e-10)
})

test_that("hostile arguments are refused at once, with what is wrong", {
  d <- hostile_data()
  fit <- sdr(y ~ ., d, B = 20, seed = 1)
  small <- sdr(y ~ ., d[1:8, ], dimension = 1)
  gaps <- d[1:7, ]
  gaps$x1[1:3] <- NA
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  refused <- list(
    # The bounds of a whole number, and NA as NA.
    list(quote(sdr_control(B = 1e10)), "^B must be a whole number from 2 to 2147483647, not 1e\\+10$"),
    list(quote(sdr_control(seed = 2^31)),
         "^seed must be a whole number from -2147483647 to 2147483647, not 2147483648$"),
    list(quote(sdr_control(refine_iter = 2^31)), "^refine_iter must be a whole number from 1 to 2147483647"),
    list(quote(sdr_control(B = NA)), "^B must be a whole number of at least 2, not NA$"),
    # Permutations that would not fit in memory, before the first is drawn.
    list(quote(coordinate_test(fit, "x3", B = 1e9)),
         "^B = 1000000000 is too large: 1000000000 permutations .* take B <= [0-9]+$"),
    list(quote(drop1(fit, B = 1e8)), "^B = 100000000 is too large: .* 3 sets of predictors"),
    # Too few rows: nothing is missing, or the missing ones are counted.
    list(quote(sdr(y ~ ., d[1:4, ])), "^sdr needs more than p \\+ 1 = 4 rows, not 4$"),
    list(quote(sdr(y ~ ., gaps)),
         "^sdr needs more than p \\+ 1 = 4 rows, not 4 \\(na.action dropped 3 rows with missing values\\)$"),
    list(quote(cv_dimension(small, folds = 2, seed = 1)), "^sdr needs more than p \\+ 1 = 4 rows, not [0-4]$"),
    list(quote(plot(fit, which = integer(0))), "for this fit, not an integer vector of length 0$"),
    list(quote(confint(fit, parm = "z")), "^parm: z is neither a predictor \\(x1, x2, x3\\) nor a coefficient"),
    list(quote(confint(fit, parm = 7)), "row numbers from 1 to 3, not 7$"))
  for (r in refused) expect_error(eval(r[[1]]), r[[2]], label = deparse1(r[[1]]))
  # A level no B can reach: the warning names the level that B can.
  expect_warning(sdr(y ~ ., d, level = 1e-10, B = 20, seed = 1),
                 "cannot reject at level 1e-10 .* no B reaches it \\(B is at most 2147483647\\)")
})

test_that("predictors are named as the user named them", {
  d <- hostile_data()
  fit <- sdr(y ~ ., d, B = 20, seed = 1)
  # parm names predictors, as lm's does: all their coefficients.
  ci <- confint(fit, k = 2)
  expect_identical(confint(fit, parm = "x1", k = 2), ci[c("x1:dir1", "x1:dir2"), ])
  expect_identical(confint(fit, parm = c("x3:dir2", "x2"), k = 2),
                   ci[c("x3:dir2", "x2:dir1", "x2:dir2"), ])
  # Names of the x/y interface that a formula would back-quote.
  X <- data.frame(`a b` = d$x1, `c-d` = d$x2, `f g` = factor(d$x3 > 0, labels = c("lo", "hi")),
                  check.names = FALSE)
  fx <- sdr(x = X, y = d$y, dimension = 1)
  expect_identical(colnames(fx$x), c("a b", "c-d", "f ghi"))
  expect_identical(colnames(model.matrix(fx))[-1], colnames(fx$x))
  expect_identical(coordinate_test(fx, "a b", B = 19, seed = 1)$p.value,
                   coordinate_test(fx, 1, B = 19, seed = 1)$p.value)
  expect_identical(coordinate_test(fx, "f g", B = 19, seed = 1)$data.name, "f ghi")
  expect_identical(rownames(drop1(fx, scope = c("f g", "a b"), B = 19, seed = 1)), c("f g", "a b"))
  expect_identical(predict(fx, X[1:5, ]), predict(fx)[1:5, , drop = FALSE])
})

# In a process of its own with two multisession workers
# (interrupted_workers.R): the interrupt is raised from inside the first
# exchange with a worker, the place a Ctrl-C had to hit, so the test does not
# hang on timing; bench/interrupted_workers.R sends real SIGINTs over a
# range of delays.
test_that("an interrupt or a killed worker under plan(multisession) leaves a session that works", {
  skip_on_os("windows")
  worker_run <- function(mode) {
    result <- tempfile(fileext = ".rds")
    expect_identical(run_rscript(c(test_path("interrupted_workers.R"), mode, result)), 0L,
                     label = mode)
    readRDS(result)
  }
  # Interrupted mid-exchange: the next fits read their own results, not the
  # reply the interrupt left unread.
  r <- worker_run("inject")
  expect_identical(r$first, "interrupted")
  expect_identical(r$after, rep("finished", 3))
  # A dead worker stays dead in the future framework: every fit says to set
  # the plan again, and after that they work.
  r <- worker_run("kill")
  expect_match(r$after[1:3], "^a worker of the future plan \\(multisession, 2 workers\\) cannot run .*set the plan again, e.g. future::plan\\(future::multisession, workers = 2\\)")
  expect_identical(r$after[["reset"]], "finished")
})
