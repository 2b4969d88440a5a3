# Checks that a change to the R layer leaves every fit of sdr() the same:
#
#   R_LIBS=<library of the old package> Rscript bench/same_fits.R save FILE
#   R_LIBS=<library of the new package> Rscript bench/same_fits.R compare FILE
#
# `save` makes about a hundred fits and their derived results (print and
# summary text, coef, predict, vcov, confint, drop1, coordinate_test,
# cv_dimension, standardised_directions) over both targets, numeric and
# factor responses, a dimension given and estimated, both rules, tune = TRUE,
# landmarks past 10000 rows, both methods (the refined bootstrap too), the
# formula and x/y interfaces, rows with missing values and factors among the
# predictors, each from a fixed seed, and writes them to FILE.  `compare`
# makes them again with the package found on R_LIBS and reports every part
# that is not identical() to the saved one, through `renamed`: the fields of
# the fit that moved or changed their name, mapped back to where they were.
# The calls use only what both versions take (settings that moved out of
# sdr_control() are given to sdr() by name, which both pass on).
suppressPackageStartupMessages(library(quorvale))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L || !args[1] %in% c("save", "compare"))
  stop("usage: Rscript bench/same_fits.R save|compare FILE")

# The data sets, each from its own seed.
simulated <- function(n, p, seed, link = function(X) X[, 1] + (X[, 2])^2) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  data.frame(X, y = link(X) + 0.3 * rnorm(n))
}
single <- simulated(150, 4, 1)
double <- simulated(200, 5, 2, function(X) X[, 1] / (0.5 + (X[, 2] + 1.5)^2))
noise <- simulated(120, 3, 3, function(X) 0 * X[, 1])
big <- simulated(12000, 3, 4, function(X) sin(X[, 1]) + X[, 2])
big$class <- cut(big$y, c(-Inf, -0.5, 0.5, Inf))
classes <- iris
mixed <- transform(mtcars, cyl = factor(cyl), am = factor(am))
air <- airquality

# Environments differ from one session to the next: they are left out.
plain <- function(x) {
  if (is.environment(x)) return("<environment>")
  if (is.function(x)) return("<function>")
  for (a in setdiff(names(attributes(x)), c("names", "dim", "dimnames", "class", "row.names")))
    attr(x, a) <- if (a == ".Environment") NULL else plain(attr(x, a))
  if (is.list(x))
    for (i in seq_along(x)) if (!is.null(x[[i]])) x[[i]] <- plain(x[[i]])
  x
}

# A call with its arguments in the order of their names (the order of
# match.call() follows the formals, which move between versions), and
# printed text without the lines of the call, which print as it is.
canonical <- function(x) {
  if (is.call(x) && !is.null(names(x))) {
    args <- as.list(x)[-1L]
    return(as.call(c(x[[1L]], args[order(names(args))])))
  }
  if (is.list(x) && !is.object(x) || is.list(x) && inherits(x, c("sdr", "summary.sdr")))
    for (i in seq_along(x)) if (!is.null(x[[i]])) x[[i]] <- canonical(x[[i]])
  x
}
without_call <- function(text) {
  at <- match("Call:", text)
  if (is.na(at)) return(text)
  end <- at + match("", text[-seq_len(at)])
  text[-seq(at, end - 1L)]
}

# What a case gives: its value (or error) with its warnings and messages.
run <- function(expr, seed) {
  set.seed(seed)
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) structure(conditionMessage(e), class = "case_error")),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) invokeRestart("muffleMessage"))
  list(value = value, warnings = warnings)
}

# A fit and what is derived from it.
derived <- function(fit, newdata, extra) {
  out <- list(fit = fit, print = without_call(capture.output(print(fit))))
  if (inherits(fit, "case_error")) return(out)
  s <- summary(fit)
  out$summary_text <- without_call(capture.output(print(s)))
  out$summary_numbers <- s[sort(intersect(names(s), c("directions", "directions_z", "eigenvalues",
                                                 "criterion", "dimension_tests", "tuning",
                                                 "refinement", "table", "k", "dimension")))]
  out$coef <- coef(fit)
  out$predict <- predict(fit)
  if (!is.null(newdata)) out$predict_new <- predict(fit, newdata = newdata)
  if (fit$dimension > 0) out$standardised <- standardised_directions(fit)
  out$vcov <- tryCatch(vcov(fit), error = conditionMessage)
  out$confint <- tryCatch(confint(fit), error = conditionMessage)
  if ("response" %in% extra) {
    out$fitted <- fitted(fit)
    out$residuals <- residuals(fit)
    if (!is.null(newdata))
      out$predict_response <- predict(fit, newdata = newdata, type = "response")
  }
  if ("coordinate" %in% extra) out$coordinate <- coordinate_test(fit, 1, B = 19, seed = 3)
  if ("drop1" %in% extra) out$drop1 <- drop1(fit, B = 19, seed = 4)
  if ("cv" %in% extra) out$cv <- cv_dimension(fit, k = 0:2, folds = 3, seed = 5)
  out
}

case <- function(expr, newdata = NULL, extra = character(), seed = 1)
  list(expr = substitute(expr), newdata = newdata, extra = extra, seed = seed)

cases <- list(
  # The x/y interface and the formula interface, both targets.
  xy_central_given = case(sdr(x = single[1:4], y = single$y, dimension = 2), single[1:5, 1:4],
                          c("response", "coordinate")),
  xy_mean_given = case(sdr(x = single[1:4], y = single$y, target = "mean", dimension = 1),
                       single[1:5, 1:4], "response"),
  formula_central_given = case(sdr(y ~ ., data = single, dimension = 1), single[1:5, ],
                               c("drop1", "cv")),
  formula_mean_given = case(sdr(y ~ ., data = single, target = "mean", dimension = 2)),
  matrix_x = case(sdr(x = as.matrix(single[1:4]), y = single$y, dimension = 1),
                  as.matrix(single[1:3, 1:4])),
  # The dimension estimated: the ladle and the sequential rule, seeds.
  estimated_ladle = case(sdr(y ~ ., data = single, B = 19, seed = 1), single[1:5, ],
                         c("response", "coordinate", "drop1")),
  estimated_ladle_session = case(sdr(y ~ ., data = single, B = 19), seed = 7),
  estimated_sequential = case(sdr(y ~ ., data = double, B = 19, seed = 2, rule = "sequential")),
  estimated_mean = case(sdr(y ~ ., data = double, target = "mean", B = 19, seed = 3)),
  estimated_mean_sequential = case(sdr(y ~ ., data = double, target = "mean", B = 19,
                                       seed = 3, rule = "sequential")),
  estimated_not_sequential = case(sdr(y ~ ., data = double, B = 19, seed = 4, sequential = FALSE)),
  estimated_kmax_p = case(sdr(y ~ ., data = single, B = 19, seed = 5, kmax = 4)),
  estimated_kmax_1 = case(sdr(y ~ ., data = double, B = 19, seed = 5, kmax = 1)),
  estimated_level = case(sdr(y ~ ., data = double, B = 19, seed = 6, level = 0.1)),
  estimated_noise = case(sdr(y ~ ., data = noise, B = 19, seed = 7)),
  estimated_small_B = case(sdr(y ~ ., data = noise, B = 5, seed = 7)),
  estimated_one_predictor = case(sdr(y ~ x1, data = single, B = 19, seed = 8)),
  given_one_predictor = case(sdr(y ~ x1, data = single, dimension = 1)),
  given_zero = case(sdr(y ~ ., data = single, dimension = 0)),
  given_full = case(sdr(y ~ ., data = single, dimension = 4)),
  precisions = case(sdr(y ~ ., data = single, theta = 0.5, theta_y = 2, dimension = 1)),
  # Tuning, with the dimension given and estimated.
  tuned_given = case(sdr(y ~ ., data = single, tune = TRUE, dimension = 1), single[1:4, ]),
  tuned_mean = case(sdr(y ~ ., data = single, target = "mean", tune = TRUE, dimension = 2)),
  tuned_estimated = case(sdr(y ~ ., data = single, tune = TRUE, B = 19, seed = 9)),
  tuned_estimated_session = case(sdr(y ~ ., data = double, tune = TRUE, B = 19), seed = 10),
  tuned_no_extension = case(sdr(y ~ ., data = double, tune = TRUE, dimension = 1,
                                grid_extension = 0)),
  tuned_factors = case(sdr(y ~ ., data = double, tune = TRUE, dimension = 1,
                           theta_factors = c(0.5, 1, 2), theta_y_factors = c(1, 2))),
  # Factor responses and factors among the predictors.
  classes_given = case(sdr(Species ~ ., data = classes, dimension = 2), classes[c(1, 51, 101), ],
                       c("response", "cv")),
  classes_estimated = case(sdr(Species ~ ., data = classes, B = 19, seed = 11),
                           classes[c(1, 51, 101), ], "coordinate"),
  classes_xy = case(sdr(x = classes[1:4], y = classes$Species, dimension = 1)),
  classes_tuned = case(sdr(Species ~ ., data = classes, tune = TRUE, dimension = 1)),
  factor_predictors = case(sdr(mpg ~ wt + hp + cyl + am, data = mixed, dimension = 1),
                           mixed[1:3, ], c("drop1", "response")),
  factor_predictors_estimated = case(sdr(mpg ~ wt + hp + cyl + am, data = mixed, B = 19,
                                         seed = 12)),
  interaction = case(sdr(mpg ~ wt * am + hp, data = mixed, dimension = 1), mixed[1:3, ], "drop1"),
  classes_sequential = case(sdr(Species ~ ., data = classes, B = 19, seed = 28,
                                rule = "sequential")),
  xy_frame_factor = case(sdr(x = mixed[c("wt", "hp", "cyl")], y = mixed$mpg, dimension = 1),
                         mixed[1:3, c("wt", "hp", "cyl")]),
  xy_duplicated_names = case(sdr(x = `colnames<-`(as.matrix(single[1:3]), c("a", "a", "b")),
                                 y = single$y, dimension = 1)),
  # Missing values: omitted and excluded.
  na_omit = case(sdr(Ozone ~ Solar.R + Wind + Temp, data = air, B = 19, seed = 13),
                 air[1:6, ], "response"),
  na_exclude = case(sdr(Ozone ~ Solar.R + Wind + Temp, data = air, dimension = 1,
                        na.action = na.exclude), air[1:6, ], "response"),
  na_xy = case(sdr(x = air[c("Solar.R", "Wind", "Temp")], y = air$Ozone, dimension = 1)),
  na_exclude_estimated = case(sdr(Ozone ~ Solar.R + Wind + Temp, data = air, B = 19,
                                  seed = 29, na.action = na.exclude), air[1:6, ]),
  subset = case(sdr(Ozone ~ Solar.R + Wind + Temp, data = air, subset = Month > 5,
                    dimension = 2)),
  # Blocks of the composite.
  blocks = case(sdr(y ~ ., data = double, dimension = 1, blocks = 7)),
  blocks_estimated = case(sdr(y ~ ., data = double, B = 19, seed = 14, blocks = 7)),
  # Landmarks past 10000 rows, and a number of landmarks.
  landmarks_auto_given = case(sdr(y ~ ., data = big, dimension = 2, seed = 15), big[1:3, ]),
  landmarks_auto_estimated = case(sdr(y ~ ., data = big, B = 19, seed = 16, sequential = FALSE)),
  landmarks_session = case(sdr(y ~ ., data = big, dimension = 1), seed = 17),
  landmarks_number = case(sdr(y ~ ., data = single, dimension = 1, landmarks = 40, seed = 18)),
  landmarks_number_estimated = case(sdr(y ~ ., data = single, B = 19, landmarks = 60, seed = 19)),
  landmarks_mean = case(sdr(y ~ ., data = big, target = "mean", dimension = 1, seed = 20)),
  landmarks_classes = case(sdr(class ~ x1 + x2 + x3, data = big, dimension = 1, seed = 25)),
  landmarks_mean_estimated = case(sdr(y ~ x1 + x2 + x3, data = big, target = "mean", B = 19,
                                      seed = 26, sequential = FALSE)),
  landmarks_none = case(sdr(y ~ ., data = single, dimension = 1, landmarks = NULL)),
  # The refined fit.
  refined_given = case(sdr(y ~ ., data = single, method = "refined", dimension = 1),
                       single[1:5, ], c("response", "coordinate")),
  refined_given_two = case(sdr(y ~ ., data = double, method = "refined", dimension = 2)),
  refined_estimated = case(sdr(y ~ ., data = single, method = "refined", B = 19, seed = 21),
                           NULL, "cv"),
  refined_mean = case(sdr(y ~ ., data = single, target = "mean", method = "refined",
                          dimension = 1)),
  refined_classes = case(sdr(Species ~ ., data = classes, method = "refined", dimension = 1)),
  refined_nothing = case(sdr(y ~ ., data = single, method = "refined", dimension = 0)),
  refined_one_predictor = case(sdr(y ~ x1, data = single, method = "refined", dimension = 1)),
  refined_bootstrap = case(sdr(y ~ ., data = single, method = "refined", dimension = 1, B = 4,
                               seed = 22, refine_bootstrap = TRUE)),
  refined_bootstrap_estimated = case(sdr(y ~ ., data = single, method = "refined", B = 19,
                                         seed = 23, refine_bootstrap = TRUE)),
  refined_rows = case(sdr(y ~ ., data = double, method = "refined", dimension = 1,
                          refine_rows = 100, refine_anchors = 50, refine_iter = 5)),
  refined_tuned = case(sdr(y ~ ., data = single, method = "refined", tune = TRUE, dimension = 1)),
  refined_sequential = case(sdr(y ~ ., data = double, method = "refined", B = 19, seed = 27,
                                rule = "sequential")),
  refined_blocks = case(sdr(y ~ ., data = double, method = "refined", dimension = 1,
                            blocks = 7)),
  # The smoother of the response.
  gam = case(sdr(y ~ ., data = single, dimension = 1, smoother = "gam"), single[1:3, ],
             "response"),
  # The matrix-level fit.
  sdr_fit_given = case(sdr_fit(as.matrix(single[1:4]), single$y, dimension = 1)),
  sdr_fit_estimated = case(sdr_fit(as.matrix(single[1:4]), single$y, target = "mean",
                                   control = sdr_control(B = 19, seed = 24))),
  sdr_fit_blocks = case(sdr_fit(as.matrix(double[1:5]), double$y, dimension = 1,
                                control = sdr_control(blocks = 7))),
  sdr_fit_classes = case(sdr_fit(as.matrix(iris[1:4]), iris$Species, dimension = 2)),
  # Errors.
  error_dimension = case(sdr(y ~ ., data = single, dimension = 7)),
  error_weights = case(sdr(y ~ ., data = single, weights = x1)),
  error_unknown = case(sdr(y ~ ., data = single, bogus = 1)),
  error_collinear = case(sdr(y ~ x1 + I(2 * x1), data = single)),
  error_B = case(sdr(y ~ ., data = single, B = 1))
)

# The derived results that are not of one fit.
others <- function(fits) {
  f <- fits$estimated_ladle$value
  list(
    coordinate_sets = run(coordinate_test(f, c("x1", "x2"), B = 29, seed = 30), 30),
    coordinate_session = run(coordinate_test(f, "x3", B = 19), 31),
    drop1_scope = run(drop1(f, scope = ~ x3 + x4, B = 19, seed = 32), 32),
    cv_more = run(cv_dimension(fits$xy_mean_given$value, k = 0:3, folds = 4, seed = 33), 33),
    cv_session = run(cv_dimension(fits$classes_given$value, folds = 3), 34),
    coef_k = run(coef(f, k = 3), 35),
    predict_k = run(predict(f, newdata = single[1:4, ], k = 3), 36),
    predict_prob = run(predict(fits$classes_given$value, newdata = iris[c(2, 52, 102), ],
                               type = "prob"), 37),
    vcov_std = run(vcov(f, k = 1, scale = "standardised"), 38),
    confint_level = run(confint(f, level = 0.8, k = 2), 39),
    summary_k = run(without_call(capture.output(summary(f, k = 3))), 40),
    update = run(update(fits$formula_central_given$value, . ~ . - x4)$directions, 41),
    model_frame = run(dim(model.frame(fits$na_omit$value)), 42),
    refined_vcov = run(vcov(fits$refined_bootstrap$value), 43),
    refined_coordinate = run(coordinate_test(fits$refined_estimated$value, 2, B = 19,
                                             seed = 44), 44)
  )
}

make_all <- function() {
  fits <- lapply(names(cases), function(name) {
    cs <- cases[[name]]
    r <- run(eval(cs$expr), cs$seed)
    r$derived <- if (!inherits(r$value, "case_error"))
      run(derived(r$value, cs$newdata, cs$extra), cs$seed + 1000)
    r
  })
  names(fits) <- names(cases)
  list(fits = fits, others = others(fits))
}

# The fields of the fit that moved, written back where they were: the
# kernel fit's M `kernel_M` was `kernel_matrix`; the model's choices
# `rule` and `smoother`, now fields of the fit, and the method asked for
# and `tune`, now arguments of sdr() only, were settings of the control
# (whose `sequential` then held `sequential || rule == "sequential"`); a
# refined fit's class c("sdr_refined", "sdr") was "sdr".
renamed <- function(fit) {
  if (!"kernel_M" %in% names(fit)) return(fit)
  names(fit)[names(fit) == "kernel_M"] <- "kernel_matrix"
  control <- unclass(fit$control)
  method <- if (!is.null(fit$call$method)) fit$call$method else "kernel"
  old <- c(control[c("B", "seed")], list(tune = !is.null(fit$tuning)),
           control[c("theta_factors", "theta_y_factors", "blocks", "level", "kmax")],
           list(sequential = control$sequential || fit$rule == "sequential", rule = fit$rule),
           control["grid_extension"], list(smoother = fit$smoother), control["landmarks"],
           list(method = method),
           control[c("refine_tol", "refine_iter", "refine_anchors", "refine_rows",
                     "refine_bootstrap")])
  fit$control <- structure(old, class = "sdr_control")
  fit$rule <- NULL
  fit$smoother <- NULL
  if (inherits(fit, "sdr")) class(fit) <- "sdr"
  fit
}

# The results whose messages changed on purpose: the arguments sdr() takes.
changed_on_purpose <- c("error_unknown")

# The parts of x and y that differ, by path.
differences <- function(x, y, path = "") {
  if (identical(x, y)) return(character())
  if (is.list(x) && is.list(y) && !is.data.frame(x) && length(x) == length(y) &&
      identical(names(x), names(y)) && length(x) > 0) {
    return(unlist(lapply(seq_along(x), function(i)
      differences(x[[i]], y[[i]], paste0(path, "$", if (is.null(names(x))) i else names(x)[i])))))
  }
  if (is.list(x) && is.list(y) && !is.data.frame(x) && !identical(names(x), names(y)))
    return(sprintf("%s: names %s against %s", path,
                   paste(setdiff(names(x), names(y)), collapse = ","),
                   paste(setdiff(names(y), names(x)), collapse = ",")))
  sprintf("%s differs", path)
}

if (args[1] == "save") {
  all <- canonical(plain(make_all()))
  saveRDS(all, args[2])
  cat(sprintf("saved %d cases and %d other results to %s\n", length(all$fits),
              length(all$others), args[2]))
} else {
  old <- readRDS(args[2])
  new <- make_all()
  for (name in names(new$fits)) {
    v <- new$fits[[name]]$value
    if (is.list(v)) new$fits[[name]]$value <- renamed(v)
    d <- new$fits[[name]]$derived$value
    if (is.list(d) && is.list(d$fit)) new$fits[[name]]$derived$value$fit <- renamed(d$fit)
  }
  for (name in changed_on_purpose) {
    cat(sprintf("%s, changed on purpose:\n  was: %s\n  now: %s\n", name, old$fits[[name]]$value,
                new$fits[[name]]$value))
    old$fits[[name]] <- new$fits[[name]] <- NULL
  }
  new <- canonical(plain(new))
  bad <- c(differences(old$fits, new$fits, "fits"), differences(old$others, new$others, "others"))
  n <- length(old$fits) + length(old$others)
  if (length(bad)) {
    cat(bad, sep = "\n")
    cat(sprintf("%d of %d results differ\n", length(unique(sub("^(\\w+\\$\\w+).*", "\\1", bad))),
                n))
    quit(status = 1L)
  }
  cat(sprintf("all %d results identical (%d fits with their derived results, %d others)\n",
              n, length(old$fits), length(old$others)))
}
