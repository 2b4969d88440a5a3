# The refined fit: local-linear smoothing on the sufficient predictors,
# from several starts, against references written out in plain R.

periodic_model <- function(seed, n = 100, p = 10) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  b <- c(1, -1, rep(0, p - 2)) / sqrt(2)
  list(X = X, y = sin(2 * X %*% b)[, 1] + 0.1 * rnorm(n), basis = cbind(b))
}

test_that("the refined fit finds a periodic single index that the kernel fit misses", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(2)
  kernel <- sdr(x = m$X, y = m$y, dimension = 1, method = "kernel")
  refined <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined")
  expect_identical(c(kernel$method, refined$method), c("kernel", "refined"))
  expect_identical(list(class(kernel), class(refined)), list("sdr", c("sdr_refined", "sdr")))
  expect_gt(subspace_distance(coef(kernel), m$basis), 0.9)
  expect_lt(subspace_distance(coef(refined), m$basis), 0.15)
  # The candidates are scored by cross-fitting: the kernel fit's score
  # written out here, fold by fold (ten folds of the 100 rows, taken in
  # turn): the kernel fit on the other nine, eigen()'s leading direction, a
  # Nadaraya-Watson smoother of the indicators of y at its deciles on the
  # nine, its squared error on the held-out fold.
  table <- refined$refinement
  Z <- sweep(m$X, 2, refined$means) %*% refined$whitening
  coded <- normal_scores(m$y)
  cuts <- unique(quantile(coded, 1:9 / 10, type = 1, names = FALSE))
  S <- outer(coded, cuts, `<=`) * 1
  fold <- (seq_len(100) - 1) %% 10 + 1
  total <- 0
  for (f in 1:10) {
    train <- fold != f
    M <- quorvale:::kernel_M(Z[train, ], normal_scores(m$y[train]), refined$kernel)
    b <- eigen(M, symmetric = TRUE)$vectors[, 1]
    ut <- Z[train, ] %*% b
    uh <- Z[!train, ] %*% b
    h <- (4 / 3)^(1 / 5) * sum(train)^(-1 / 5)
    W <- exp(-outer(c(uh), c(ut), `-`)^2 / (2 * h^2))
    total <- total + sum((W %*% S[train, ] / rowSums(W) - S[!train, ])^2)
  }
  expect_equal(table$score[table$start == "kernel" & table$stage == "none"], total / (100 * 9),
               tolerance = 1e-5)
  # The one chosen has the least cross-fitted error.
  expect_identical(which(table$chosen), which.min(table$score))
  # The directions are a full orthonormal basis on the whitened scale.
  expect_equal(crossprod(refined$directions_z), diag(10), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("for one direction the screened starts find a periodic index that the four starts miss", {
  skip_if(under_memcheck(), "R code only")
  # At p = 20 on 100 points: the four starts all end in a wrong basin.
  m <- periodic_model(3, p = 20)
  kernel <- sdr(x = m$X, y = m$y, dimension = 1, method = "kernel")
  refined <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined")
  expect_gt(subspace_distance(coef(kernel), m$basis), 0.9)
  expect_lt(subspace_distance(coef(refined), m$basis), 0.3)
  table <- refined$refinement
  screened <- grepl("^screened_", table$start)
  expect_identical(unique(table$start[screened]), paste0("screened_", 1:4))
  # The end chosen is one of theirs, and it predicts held-out rows better
  # than the kernel fit.
  expect_true(screened[table$chosen])
  expect_lt(table$score[table$chosen], table$score[table$stage == "none"])
  # Two directions: no screened starts.
  two <- sdr(x = m$X, y = m$y, dimension = 2, method = "refined")$refinement
  expect_false(any(grepl("^screened_", two$start)))
})

# The weighted local-linear fits written out with lm.wfit, one anchor at a
# time: the gradients for the outer products, and the minimum average
# variance step's local slopes and least-squares problem in vec(B).
test_that("the gradient and minimum average variance steps are the weighted least squares they state", {
  set.seed(4)
  n <- 60
  p <- 4
  Z <- matrix(rnorm(n * p), n, p)
  T <- cbind(Z[, 1]^2 + 0.3 * rnorm(n), Z[, 2] > 0)
  moments <- local_moment_rows(Z, T)
  B <- qr.Q(qr(matrix(rnorm(p * 2), p)))
  U <- Z %*% B
  h <- 0.7
  ridge <- 1e-3
  # The kernel weights to a grid of 2^-20, as the fit rounds them.
  W <- round(exp(-as.matrix(dist(U))^2 / (2 * h^2)) * 2^20) / 2^20
  keep <- rowSums(W) >= 0.1 * median(rowSums(W))
  local_fit <- function(j, V) {
    w <- W[j, ]
    S <- crossprod(V * w, V)
    diag(S)[-1] <- diag(S)[-1] + ridge * sum(w)
    solve(S, crossprod(V * w, T))
  }
  M <- matrix(0, p, p)
  lhs <- matrix(0, 2 * p, 2 * p)
  rhs <- double(2 * p)
  for (j in which(keep)) {
    G <- local_fit(j, cbind(1, sweep(Z, 2, Z[j, ])))[-1, ]
    M <- M + sum(W[j, ]) * tcrossprod(G)
    coef <- local_fit(j, cbind(1, sweep(U, 2, U[j, ])))
    X <- sweep(Z, 2, Z[j, ])
    for (c in 1:2) {
      D <- kronecker(t(coef[-1, c]), X)
      lhs <- lhs + crossprod(D * W[j, ], D)
      rhs <- rhs + crossprod(D * W[j, ], T[, c] - coef[1, c])
    }
  }
  M <- M / sum(rowSums(W)[keep])
  opg <- gradient_outer_products(Z, U, moments, h, seq_len(n), ridge)
  expect_equal(opg$M, M, tolerance = 1e-10)
  step <- mave_step(Z, B, moments, h, seq_len(n), ridge)
  expect_lt(basis_distance(step, qr.Q(qr(matrix(solve(lhs, rhs), p)))), 1e-6)
})

test_that("the conditional variance step descends its loss along its gradient", {
  set.seed(8)
  n <- 80
  p <- 5
  Z <- matrix(rnorm(n * p), n, p)
  T <- cbind(sin(2 * Z[, 1] + Z[, 2]) + 0.2 * rnorm(n), Z[, 3]^2)
  B <- qr.Q(qr(matrix(rnorm(p * 2), p)))
  anchors <- seq(1, n, by = 2)
  h <- 0.8
  # The loss written out: the kernel-weighted variance of the targets about
  # their local means, averaged over the anchors.
  U <- Z %*% B
  W <- exp(-as.matrix(dist(U))[anchors, ]^2 / (2 * h^2))
  local <- vapply(seq_along(anchors), function(j) {
    w <- W[j, ] / sum(W[j, ])
    m <- colSums(T * w)
    sum(w * rowSums(sweep(T, 2, m)^2))
  }, 0)
  at <- cve_loss(Z, B, T, h, anchors, gradient = TRUE)
  expect_equal(at$loss, mean(local), tolerance = 1e-12)
  # Its derivative along a direction D, by central differences.
  D <- matrix(rnorm(p * 2), p)
  e <- 1e-5
  slope <- (cve_loss(Z, B + e * D, T, h, anchors) - cve_loss(Z, B - e * D, T, h, anchors)) / (2 * e)
  expect_equal(sum(at$gradient * D), slope, tolerance = 1e-6)
  # A step lowers the loss and keeps the basis orthonormal.
  state <- new.env()
  next_B <- cve_step(Z, B, T, h, anchors, state)
  expect_lt(cve_loss(Z, next_B, T, h, anchors), at$loss)
  expect_equal(crossprod(next_B), diag(2), tolerance = 1e-12)
})

test_that("the extrapolation of a stage jumps to the end of a geometric series of steps, and only there", {
  # A direction turning in a plane towards the angle 0.6, each turn r times
  # the one before: after the steps at angles a_0, a_1, a_2 the jump lands
  # near 0.6 (the error of the one step of subspace iteration is of the
  # second order in the jump).
  b <- function(a) cbind(c(cos(a), sin(a), 0, 0))
  P <- function(a) tcrossprod(b(a))
  jump <- function(a) {
    extrapolated(b(a[3]), P(a[3]) - P(a[2]), P(a[2]) - P(a[1]))
  }
  for (r in c(0.5, 0.7)) {
    a <- 0.6 * (1 - r^(1:3))
    ahead <- jump(a)
    expect_null(ahead$previous)
    expect_lt(basis_distance(ahead$B, b(0.6)), 0.05 * basis_distance(b(a[3]), b(0.6)))
  }
  # The remainder of a slow series is capped at four times the last step.
  a <- 0.6 * (1 - 0.95^(1:3))
  turned <- atan2(jump(a)$B[2], jump(a)$B[1])
  expect_equal(turned - a[3], 4 * (a[3] - a[2]), tolerance = 0.02)
  # No jump where the steps turn back, grow, or there is no step before.
  for (a in list(c(0, 0.2, 0.1), c(0, 0.1, 0.3))) {
    still <- jump(a)
    expect_identical(still$B, b(a[3]))
    expect_identical(still$previous, P(a[3]) - P(a[2]))
  }
  expect_identical(extrapolated(b(0.3), P(0.3) - P(0.2), NULL)$B, b(0.3))
})

test_that("each stage stops at the tolerance or after its iterations", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(3, n = 60, p = 5)
  stages <- function(...) {
    table <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined", ...)$refinement
    table[table$stage != "none", ]
  }
  # Any change is below a tolerance of 0.99: one step each (the gradient
  # start halves its working dimension 5 -> 3 -> 2 -> 1 first), and one
  # step of polish.
  loose <- stages(refine_tol = 0.99)
  expect_identical(loose$iterations,
                   ifelse(loose$start == "gradient" & loose$stage %in% c("opg", "leading_opg"), 4L, 1L))
  expect_true(all(loose$converged))
  expect_true(all(loose$polish[!is.na(loose$polish)] == 1L))
  # The central target's stages: on all the functions from the start, on
  # the normal scores alone, and on all from the ends of the latter; the
  # full-dimensional start has no minimum average variance stage of its own.
  # The conditional variance stage runs from the start, on the scores.
  all <- c("mave", "opg", "opg_mave")
  both <- c("mave", paste0("leading_", all), paste0("leading_", all, "_all"), "cve")
  expect_identical(loose$stage[loose$start == "kernel"], both)
  expect_identical(loose$stage[loose$start == "gradient"],
                   setdiff(both, c("mave", "leading_mave", "leading_mave_all", "cve")))
  # The mean target has one function: its four stages alone.
  mean_fit <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined", target = "mean", refine_tol = 0.99)
  expect_identical(mean_fit$refinement$stage[mean_fit$refinement$start == "kernel"],
                   c("none", all, "cve"))
  # No change is below 1e-12: the polish of the first group runs its two
  # iterations (the search stops at a hundredth at most), none runs more.
  short <- stages(refine_tol = 1e-12, refine_iter = 2)
  expect_true(all(short$iterations <= 2L))
  expect_identical(max(short$polish, na.rm = TRUE), 2L)
})

test_that("the central target finds a change of spread that the mean target does not see", {
  skip_if(under_memcheck(), "R code only")
  # (Over ten seeds the refined central fit came within 0.3 of the plane in
  # six and beyond 1 in two; the kernel fit in none.)
  set.seed(5)
  n <- 300
  X <- matrix(rnorm(n * 6), n, 6)
  y <- X[, 1] + 0.2 * rnorm(n) + abs(X[, 4]) * rnorm(n)
  plane <- cbind(c(1, 0, 0, 0, 0, 0), c(0, 0, 0, 1, 0, 0))
  expect_lt(subspace_distance(coef(sdr(x = X, y = y, dimension = 2, method = "refined")), plane), 0.3)
  # The mean's one direction, and no second one along the spread.
  expect_lt(subspace_distance(coef(sdr(x = X, y = y, target = "mean", dimension = 1, method = "refined")), plane[, 1]),
            0.2)
  expect_gt(subspace_distance(coef(sdr(x = X, y = y, target = "mean", dimension = 2, method = "refined")), plane), 0.5)
  # A factor: one indicator per class, the classes set by an even index.
  classes <- factor(cut(X[, 2]^2 + 0.1 * rnorm(n), c(-Inf, 0.3, 1.5, Inf)),
                    labels = c("in", "middle", "out"))
  factor_fit <- sdr(x = X, y = classes, dimension = 1, method = "refined")
  expect_identical(factor_fit$method, "refined")
  expect_lt(subspace_distance(coef(factor_fit), c(0, 1, 0, 0, 0, 0)), 0.2)
})

test_that("the refined fit and its dimension are the same on every plan", {
  skip_if(under_memcheck(), "multi-process plans under valgrind")
  m <- periodic_model(5, n = 80, p = 4)
  fits <- on_two_plans(function() sdr(x = m$X, y = m$y, B = 19, seed = 7, method = "refined"))
  sequential <- fits$sequential
  parallel <- fits$parallel
  expect_identical(parallel$refinement, sequential$refinement)
  expect_identical(parallel$directions, sequential$directions)
  # The dimension is the kernel fit's, the refinement runs at it.
  expect_identical(sequential$dimension, 1L)
  expect_identical(unique(sequential$refinement$k), 1L)
})

test_that("the refined fit runs where future.apply is not installed", {
  skip_if(under_memcheck(), "it starts an R process")
  skip_if(Sys.getenv("QUORVALE_BUILD") == "baseline", "R code only: once, not per build")
  skip_on_os("windows")
  # A child R whose libraries are every package at hand but future.apply.
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE))
  for (path in .libPaths()) for (pkg in setdiff(list.files(path), "future.apply"))
    if (!file.exists(file.path(lib, pkg))) file.symlink(file.path(path, pkg), file.path(lib, pkg))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s, include.site = FALSE)", deparse(lib)),
    'stopifnot(!requireNamespace("future.apply", quietly = TRUE))',
    "set.seed(1)",
    "X <- matrix(rnorm(400), 100)",
    "fit <- quorvale::sdr(x = X, y = X[, 1]^2 + 0.1 * rnorm(100), dimension = 1, method = \"refined\")",
    "cat(class(fit), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  expect_identical(tail(out, 1L), "sdr_refined sdr ")
})

test_that("the settings of the refinement are checked", {
  expect_error(sdr(x = iris[1:4], y = iris$Sepal.Width, method = "splines"),
               "method must be \"kernel\" or \"refined\", not \"splines\"")
  expect_error(sdr(x = iris[1:4], y = iris$Sepal.Width, method = 2),
               "method must be \"kernel\" or \"refined\", not a double vector")
  expect_error(sdr_control(method = "refined"), "method is a choice of the model, not a setting")
  cases <- list(
    list(list(refine_tol = 0), "refine_tol must be a single number in \\(0, 1\\), not 0"),
    list(list(refine_tol = "a"), "refine_tol must be a single number in \\(0, 1\\)"),
    list(list(refine_iter = 0), "refine_iter must be a whole number of at least 1, not 0"),
    list(list(refine_anchors = 2.5), "refine_anchors must be a whole number of at least 10"),
    list(list(refine_rows = 50), "refine_rows must be \"auto\", NULL or a whole number of at least 100, not 50"),
    list(list(refine_rows = "all"), "refine_rows must be .* not \"all\""))
  for (case in cases) {
    expect_error(do.call(sdr_control, case[[1]]), case[[2]])
    expect_error(do.call(sdr, c(list(x = iris[1:4], y = iris$Sepal.Width), case[[1]])), case[[2]])
  }
  fit <- sdr(x = iris[1:3], y = iris$Petal.Width, dimension = 1)
  expect_null(fit$refinement)
  expect_match(capture.output(print(fit)), "Method: kernel", all = FALSE)
})

test_that("beyond refine_rows the local regressions weigh evenly spaced rows", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(3, n = 400, p = 6)
  fit <- function(rows) sdr(x = m$X, y = m$y, dimension = 1, method = "refined",
                            refine_rows = rows)
  all_rows <- fit(NULL)
  expect_identical(fit(400)$directions, all_rows$directions)
  half <- fit(200)
  expect_false(identical(half$directions, all_rows$directions))
  # Half the rows, spread over the sample, still find the index.
  expect_lt(subspace_distance(coef(all_rows), m$basis), 0.1)
  expect_lt(subspace_distance(coef(half), m$basis), 0.2)
  expect_identical(quorvale:::refine_local_rows(10, 4), c(1, 4, 7, 10))
  expect_identical(fit("auto")$directions, all_rows$directions)
  expect_equal(lengths(lapply(c(1e5, 2e5, 1e6), quorvale:::refine_local_rows, "auto")),
                   c(1e5, 1e5, 5e5))
})

test_that("the cross-fitted choice takes the least mean error, or the kernel fit short of a margin", {
  # Four held-out rows in two folds; the kernel fit's errors are 1, a
  # candidate's are 1 + d.  The standard error is that of the mean of d
  # from its fold totals t: sqrt(2) sd(t) / 4.
  fold <- c(1L, 1L, 2L, 2L)
  choice <- function(d, se) {
    per_row <- cbind(1, 1 + do.call(cbind, d))
    quorvale:::crossfit_choice(structure(per_row, fold = fold), se)
  }
  cases <- list(
    # mean -0.1, no spread: chosen
    list(d = list(rep(-0.1, 4)), se0 = 2L, se1 = 2L),
    # t = -0.4, 0.1: mean -0.075, SE 0.125
    list(d = list(c(-0.3, -0.1, 0.1, 0)), se0 = 2L, se1 = 1L),
    # t = -0.05, -0.05: mean -0.025, SE 0 (row by row it would be 0.10)
    list(d = list(c(-0.2, 0.15, -0.2, 0.15)), se0 = 2L, se1 = 2L),
    # the second candidate's mean is the least
    list(d = list(rep(-0.05, 4), rep(-0.1, 4)), se0 = 3L, se1 = 3L),
    # a tie, and worse than the kernel fit: kept
    list(d = list(rep(0, 4)), se0 = 1L, se1 = 1L),
    list(d = list(rep(0.1, 4)), se0 = 1L, se1 = 1L))
  for (case in cases) {
    expect_identical(choice(case$d, 0), case$se0, label = deparse(case$d))
    expect_identical(choice(case$d, 1), case$se1, label = deparse(case$d))
  }
  expect_identical(quorvale:::crossfit_choice(structure(cbind(c(1, 2, 3, 4)), fold = fold)), 1L)
})

test_that("cross-validation refits a refined fit by the refinement, at each k", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(2)
  kernel <- sdr(x = m$X, y = m$y, dimension = 1, method = "kernel")
  refined <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined")
  cv <- lapply(list(kernel = kernel, refined = refined), cv_dimension, k = 0:1, folds = 4,
               seed = 1)
  # The kernel fit misses the periodic index, the refined one finds it: in
  # each fold too, so its error at k = 1 is far below the kernel fit's.
  expect_identical(cv$refined$fold, cv$kernel$fold)
  expect_identical(cv$refined$table$error[1], cv$kernel$table$error[1])
  expect_lt(cv$refined$table$error[2], 0.75 * cv$kernel$table$error[2])
  expect_identical(cv$refined$dimension, 1L)
  # A fit that bootstraps itself is refitted in the folds without its
  # bootstrap (B refined fits per fold and k would be wasted).
  booted <- refined
  booted$control$refine_bootstrap <- TRUE
  booted$control$B <- 19L
  expect_null(quorvale:::fold_fit(booted, 1:80, 1L)$refined_bootstrap)
})

test_that("the response model's folds refit a refined fit by its chosen candidate", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(2)
  fit <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined")
  expect_false(fit$refinement$stage[fit$refinement$chosen] == "none")
  # On all the rows the candidate's procedure ends at the fit's own
  # direction again (the periodic index the kernel fit misses).
  all_rows <- quorvale:::fold_directions(fit, 1L)(seq_len(100), 1:5)
  expect_gt(abs(cor(all_rows$U_train[, 1], quorvale:::whitened_scores(fit, m$X, 1L)[, 1])), 0.99)
  expect_gt(abs(cor(all_rows$U_train[, 1], m$X %*% m$basis)), 0.99)
})

test_that("refine_bootstrap resamples the refined fit itself, the same on every plan", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(2, n = 150, p = 4)
  refined <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined", B = 10, seed = 1,
                 refine_bootstrap = TRUE)
  kernel <- sdr(x = m$X, y = m$y, B = 19, seed = 1, method = "kernel")
  expect_identical(kernel$dimension, 1L)
  expect_length(refined$refined_bootstrap, 10L)
  expect_identical(dim(refined$refined_bootstrap[[1]]), c(4L, 1L))
  # The replicates are of the refined fit: most find the index (each
  # replicate makes its own choice, and one that keeps its kernel fit's
  # directions or a wrong basin adds to their spread), and the fit is within
  # a few of their standard errors of it.
  close <- vapply(refined$refined_bootstrap, function(b) subspace_distance(b, m$basis), 0) < 0.1
  expect_gte(sum(close), 7L)
  se <- sqrt(diag(vcov(refined)))
  expect_lt(subspace_distance(coef(refined), m$basis), 5 * max(se))
  shown <- capture.output(summary(refined))
  expect_match(shown, "B = 10 replicates of the refined fit", all = FALSE)
  expect_true(any(grepl("^se", colnames(summary(refined)$table))))
  skip_if(under_memcheck(), "multi-process plans under valgrind")
  small <- periodic_model(4, n = 80, p = 3)
  fits <- on_two_plans(function()
    sdr(x = small$X, y = small$y, dimension = 1, method = "refined", B = 3, seed = 2,
        refine_bootstrap = TRUE)$refined_bootstrap)
  expect_identical(fits$parallel, fits$sequential)
  expect_error(sdr_control(refine_bootstrap = NA), "refine_bootstrap must be TRUE or FALSE")
})

test_that("print describes whichever stage the refinement chose", {
  skip_if(under_memcheck(), "R code only")
  # Every stage a central, a mean and a factor fit can end in has its words,
  # and a refined central fit prints.
  m <- periodic_model(1, n = 80, p = 4)
  central <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined")
  mean_fit <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined", target = "mean")
  stages <- setdiff(unique(c(central$refinement$stage, mean_fit$refinement$stage)), "none")
  expect_setequal(stages, c("mave", "opg", "opg_mave", paste0("leading_", c("mave", "opg", "opg_mave")),
                            paste0("leading_", c("mave", "opg", "opg_mave"), "_all"), "cve"))
  words <- vapply(stages, stage_description, "")
  expect_length(unique(words), length(stages))
  for (s in stages) {
    central$refinement$chosen <- central$refinement$stage == s & !duplicated(central$refinement$stage == s)
    if (any(central$refinement$chosen))
      expect_match(paste(capture.output(print(central)), collapse = "\n"), words[[s]], fixed = TRUE)
  }
  central$refinement$chosen <- central$refinement$stage == "none"
  expect_match(capture.output(print(central)), "the kernel fit's directions kept", all = FALSE)
})
