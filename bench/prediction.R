# Cross-validated error of the response predicted by sdr() (the dimension
# estimated in every fold, B bootstrap replicates, then
# predict(type = "response") through the kernel smoother on the sufficient
# predictors) against lm() on the same formula and folds, on real data sets
# of base R and MASS and one simulated 10-class set.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib [BENCH_METHOD=kernel] [BENCH_WORKERS=4] \
#     Rscript bench/prediction.R [repeats] [B]
#
# BENCH_METHOD is the method of sdr(): "kernel" (its default) or "refined".
# BENCH_WORKERS the number of local workers (4 by default); BENCH_DATA a
# comma-separated list of the data sets to run (all by default); with
# BENCH_REPEATS_RDS the results, with each repeat's ratio and cv_ratio in
# the column `repeats`, are saved to that file, so two methods can be
# compared repeat by repeat (the repeats of both share their folds and
# seeds).
# Each repeat is a 5-fold split of the rows (its own seed); every fold
# refits both models on the other four fifths.  For a numeric response the
# error is the mean squared error; for a factor the Brier score of the
# class probabilities (lm: the linear probability model, one lm per class
# indicator, its fitted values clipped to [0, 1] and renormalised) and the
# misclassification rate of the most probable class.  `ratio` is sdr's
# error over lm's, its standard error over the repeats; `cv_ratio` the same
# with the number of directions chosen in each training set by
# cv_dimension() (5 folds) in place of the estimated dimension.  With mgcv
# installed the script also scores smoother = "gam" (numeric responses,
# the estimated dimension).
# The repeats of the data sets run in parallel, one future each
# (future.apply); each repeat has its own seed, so the result does not
# depend on the workers.
# ratio_se reflects the choice of the folds only (the same rows every
# repeat), not the sampling of the data.
#
# One run of the kernel fit (BENCH_METHOD=kernel, 10 repeats, B = 50,
# OPENBLAS_NUM_THREADS=1, 4 workers on a shared 15-core machine at load
# about 15, 500 s; MASS installed):
#        data    n  p   response  dim cv_dim ratio ratio_se cv_ratio gam_ratio
#      mtcars   32 10    numeric 1.00   1.84 0.790   0.094    0.805     0.855
#  airquality  111  3    numeric 1.34   2.38 0.744   0.009    0.749     0.738
#        iris  150  4  3 classes 1.94   1.04 0.260   0.017    0.172        NA
#    faithful  272  1    numeric 1.00   1.00 0.588   0.004    0.588     0.577
#      quakes 1000  3    numeric 2.00   2.78 0.979   0.002    0.980     0.981
#       swiss   47  5    numeric 1.94   2.56 1.120   0.042    1.103     1.114
#       trees   31  2    numeric 1.00   1.74 0.952   0.051    0.889     0.709
#   stackloss   21  3    numeric 1.00   2.40 1.255   0.106    1.196     1.197
#  10 classes  600  6 10 classes 2.00   2.00 0.708   0.002    0.708        NA
#      Boston  506 13    numeric 2.08   2.72 0.921   0.009    0.906     0.923
#        cats  144  2    numeric 1.00   1.98 1.136   0.020    1.013     1.113
#        Pima  532  7  2 classes 1.02   1.24 1.016   0.004    1.021        NA
#     birthwt  189  9    numeric 1.64   1.94 1.044   0.018    1.054     1.051
# Misclassification (sdr, with cv_dimension, lm): iris 0.043, 0.031, 0.171;
# 10 classes 0.381, 0.381, 0.524; Pima 0.226, 0.227, 0.220.
# (mtcars: mpg ~ .; airquality: Ozone ~ Solar.R + Wind + Temp; faithful:
# eruptions ~ waiting; quakes: mag ~ lat + long + depth; trees: Volume ~
# Girth + Height; cats: Hwt ~ Bwt + Sex; Pima: type ~ . on Pima.tr and
# Pima.te together; birthwt: bwt ~ . without low, race a factor; the others
# y ~ .)  Clearly better than lm where the link is curved (airquality,
# faithful, mtcars, the classes: ratio 0.8 or less); 5-10 % better on
# Boston and trees; level with it on quakes, Pima and birthwt; behind it on
# the small, nearly linear swiss, stackloss and cats, where a smoother on
# 20-150 rows pays variance for no bias to remove.
#
# Both fits on the same folds and seeds (5 repeats, B = 50,
# OPENBLAS_NUM_THREADS=1, BENCH_WORKERS=8 on the shared 15-core machine,
# load 2.9 before and 7.0-9.1 during the runs; kernel 70 s, refined
# 1936 s; MASS and mgcv installed).  cv_k is the mean number of directions
# cv_dimension() chose; diff is refined - kernel of ratio, paired by
# repeat, with its standard error over the 5 repeats:
#                 |         kernel          |         refined         |   paired
#       data  dim | ratio    se    cv cv_k | ratio    se    cv cv_k |   diff    se
#     mtcars 1.00 | 0.895 0.157 0.800 1.92 | 0.889 0.201 1.014 1.52 | -0.005 0.192
# airquality 1.40 | 0.738 0.011 0.740 2.36 | 0.753 0.020 0.768 2.16 | +0.015 0.010
#       iris 1.96 | 0.219 0.011 0.166 1.00 | 0.233 0.015 0.197 1.04 | +0.014 0.018
#   faithful 1.00 | 0.588 0.002 0.588 1.00 | 0.588 0.002 0.588 1.00 | +0.000 0.000
#     quakes 2.00 | 0.981 0.002 0.981 2.80 | 0.973 0.001 0.975 2.36 | -0.007 0.003
#      swiss 1.92 | 1.128 0.076 1.130 2.60 | 0.987 0.029 0.920 2.16 | -0.141 0.084
#      trees 1.00 | 0.973 0.094 0.873 1.84 | 0.620 0.013 0.687 1.16 | -0.353 0.105
#  stackloss 1.00 | 1.375 0.166 1.208 2.40 | 1.387 0.162 1.226 2.00 | +0.012 0.218
# 10 classes 2.00 | 0.708 0.005 0.708 2.00 | 0.704 0.002 0.704 2.00 | -0.004 0.004
#     Boston 2.08 | 0.918 0.014 0.904 2.64 | 0.701 0.025 0.917 2.16 | -0.217 0.027
#       cats 1.00 | 1.138 0.030 1.020 1.96 | 1.049 0.044 1.010 1.60 | -0.089 0.022
#       Pima 1.00 | 1.013 0.004 1.019 1.24 | 1.019 0.003 1.019 1.04 | +0.006 0.004
#    birthwt 1.60 | 1.059 0.035 1.058 1.92 | 1.186 0.039 1.168 1.08 | +0.127 0.017
# gam_ratio, kernel / refined: mtcars 1.021 / 1.211, airquality 0.731 /
# 0.729, faithful 0.581 / 0.581, quakes 0.981 / 0.967, swiss 1.125 / 0.990,
# trees 0.706 / 0.444, stackloss 1.295 / 1.132, Boston 0.939 / 0.740, cats
# 1.123 / 1.027, birthwt 1.064 / 1.156.  Misclassified (kernel, refined,
# lm): iris 0.037, 0.040, 0.171; 10 classes 0.381, 0.382, 0.523; Pima
# 0.224, 0.217, 0.221.
# The refined fit is better by more than 2 SE on quakes, trees, Boston
# and cats, level (within 2 SE) on eight, and worse on birthwt (+0.127,
# 7 SE: 1.19 of lm's error, where the kernel fit has 1.06); with
# cv_dimension() also on airquality (+0.027 +- 0.012) and iris (+0.031 +-
# 0.012).  For a refined fit, cv_ratio predicts from the first k_cv columns
# of the fit at the estimated dimension, not from the refit at k_cv that
# cv_dimension() scored.  faithful has one predictor: nothing to refine.

suppressPackageStartupMessages({
  library(quorvale)
  library(future.apply)
})
args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args) >= 1) as.integer(args[1]) else 10L
B <- if (length(args) >= 2) as.integer(args[2]) else 50L
method <- Sys.getenv("BENCH_METHOD", "kernel")
if (!method %in% c("kernel", "refined"))
  stop(sprintf("BENCH_METHOD must be \"kernel\" or \"refined\", not \"%s\"", method))
workers <- min(as.integer(Sys.getenv("BENCH_WORKERS", "4")), parallelly::availableCores())
repeats_file <- Sys.getenv("BENCH_REPEATS_RDS")
have_mass <- requireNamespace("MASS", quietly = TRUE)
if (!have_mass) message("MASS is not installed: Boston, cats, Pima and birthwt are left out")
have_mgcv <- requireNamespace("mgcv", quietly = TRUE)

simulated_classes <- function(n = 600, classes = 10, seed = 10) {
  set.seed(seed)
  X <- matrix(rnorm(n * 6), n, 6, dimnames = list(NULL, paste0("x", 1:6)))
  # Ten classes arranged on a circle in the plane of two directions.
  angle <- atan2(X[, 1] + X[, 2], X[, 3] - X[, 4]) + 0.3 * rnorm(n)
  data.frame(X, class = factor(cut(angle, classes, labels = FALSE)))
}

cases <- list(
  list(name = "mtcars", formula = mpg ~ ., data = mtcars),
  list(name = "airquality", formula = Ozone ~ Solar.R + Wind + Temp, data = airquality),
  list(name = "iris", formula = Species ~ ., data = iris),
  list(name = "faithful", formula = eruptions ~ waiting, data = faithful),
  list(name = "quakes", formula = mag ~ lat + long + depth, data = quakes),
  list(name = "swiss", formula = Fertility ~ ., data = swiss),
  list(name = "trees", formula = Volume ~ Girth + Height, data = trees),
  list(name = "stackloss", formula = stack.loss ~ ., data = stackloss),
  list(name = "10 classes", formula = class ~ ., data = simulated_classes()))
if (have_mass) {
  pima <- rbind(MASS::Pima.tr, MASS::Pima.te)
  birthwt <- within(MASS::birthwt, {
    race <- factor(race)
    low <- NULL
  })
  cases <- c(cases, list(
    list(name = "Boston", formula = medv ~ ., data = MASS::Boston),
    list(name = "cats", formula = Hwt ~ Bwt + Sex, data = MASS::cats),
    list(name = "Pima", formula = type ~ ., data = pima),
    list(name = "birthwt", formula = bwt ~ ., data = birthwt)))
}
chosen <- Sys.getenv("BENCH_DATA")
if (nzchar(chosen))
  cases <- Filter(function(case) case$name %in% strsplit(chosen, ",")[[1]], cases)

# The linear probability model's class probabilities: one lm of each class
# indicator on the predictors (the columns of the model frame but the
# response).
lm_probabilities <- function(train, test, yname) {
  y <- train[[yname]]
  d <- train[names(train) != yname]
  P <- vapply(levels(y), function(l) {
    d$.class <- as.numeric(y == l)
    predict(lm(.class ~ ., data = d), test)
  }, numeric(nrow(test)))
  P <- matrix(pmin(pmax(P, 0), 1), nrow(test))
  P / pmax(rowSums(P), 1e-12)
}

# One repeat r of one data set: its own folds, its own seeds.
score_repeat <- function(case, r, B, method) {
  data <- model.frame(case$formula, case$data)
  yname <- names(data)[1]
  y <- data[[yname]]
  classes <- is.factor(y)
  n <- nrow(data)
  set.seed(1000 + r)
  fold <- sample(rep_len(1:5, n))
  loss <- matrix(NA_real_, n, 4, dimnames = list(NULL, c("sdr", "cv", "lm", "gam")))
  wrong <- matrix(NA, n, 3, dimnames = list(NULL, c("sdr", "cv", "lm")))
  dims <- cv_dims <- integer(5)
  for (g in 1:5) {
    train <- data[fold != g, , drop = FALSE]
    test <- data[fold == g, , drop = FALSE]
    fit <- sdr(case$formula, data = train, method = method, B = B, seed = 100 * r + g)
    dims[g] <- fit$dimension
    k_cv <- if (fit$dimension == 0L) 0L
            else cv_dimension(fit, k = 0:min(ncol(fit$directions), 3L), seed = g)$dimension
    cv_dims[g] <- k_cv
    if (classes) {
      truth <- outer(as.integer(test[[yname]]), seq_len(nlevels(y)), `==`) * 1
      p_sdr <- predict(fit, test, type = "prob")
      p_cv <- predict(fit, test, k = k_cv, type = "prob")
      loss[fold == g, "cv"] <- rowSums((p_cv - truth)^2)
      wrong[fold == g, "cv"] <- max.col(p_cv, "first") != as.integer(test[[yname]])
      p_lm <- lm_probabilities(train, test, yname)
      loss[fold == g, "sdr"] <- rowSums((p_sdr - truth)^2)
      loss[fold == g, "lm"] <- rowSums((p_lm - truth)^2)
      wrong[fold == g, "sdr"] <- max.col(p_sdr, "first") != as.integer(test[[yname]])
      wrong[fold == g, "lm"] <- max.col(p_lm, "first") != as.integer(test[[yname]])
    } else {
      loss[fold == g, "sdr"] <- (predict(fit, test, type = "response") - test[[yname]])^2
      loss[fold == g, "cv"] <- (predict(fit, test, k = k_cv, type = "response") -
                                  test[[yname]])^2
      loss[fold == g, "lm"] <- (predict(lm(case$formula, data = train), test) -
                                  test[[yname]])^2
      if (have_mgcv)
        loss[fold == g, "gam"] <- (predict(fit, test, type = "response", smoother = "gam") -
                                     test[[yname]])^2
    }
  }
  c(colMeans(loss), wrong = colMeans(wrong), dimension = mean(dims), cv_dimension = mean(cv_dims))
}

# The summary over the repeats of one data set (rows: one a repeat).
summarise_case <- function(case, rows) {
  data <- model.frame(case$formula, case$data)
  y <- data[[1]]
  classes <- is.factor(y)
  n <- nrow(data)
  repeats <- nrow(rows)
  ratio <- rows[, "sdr"] / rows[, "lm"]
  cv_ratio <- rows[, "cv"] / rows[, "lm"]
  data.frame(data = case$name, n = n, p = ncol(model.matrix(terms(case$formula, data = data), data)) - 1,
             response = if (classes) sprintf("%d classes", nlevels(y)) else "numeric",
             dim = mean(rows[, "dimension"]), cv_dim = mean(rows[, "cv_dimension"]),
             sdr = mean(rows[, "sdr"]), lm = mean(rows[, "lm"]),
             ratio = mean(ratio), ratio_se = stats::sd(ratio) / sqrt(repeats),
             cv_ratio = mean(cv_ratio), cv_ratio_se = stats::sd(cv_ratio) / sqrt(repeats),
             gam_ratio = if (classes || !have_mgcv) NA else mean(rows[, "gam"] / rows[, "lm"]),
             wrong_sdr = if (classes) mean(rows[, "wrong.sdr"]) else NA,
             wrong_cv = if (classes) mean(rows[, "wrong.cv"]) else NA,
             wrong_lm = if (classes) mean(rows[, "wrong.lm"]) else NA,
             repeats = I(list(cbind(ratio = ratio, cv_ratio = cv_ratio))))
}

if (workers > 1L) future::plan(future::multisession, workers = workers)
started <- Sys.time()
# One future per repeat of a data set, the largest data sets first, so the
# workers stay busy to the end; the repeats set their own seeds, so the
# split does not change the result.
tasks <- expand.grid(r = seq_len(repeats), case = seq_along(cases))
size <- vapply(cases, function(case) nrow(model.frame(case$formula, case$data)), 0)
tasks <- tasks[order(-size[tasks$case], tasks$r), ]
rows <- future_lapply(seq_len(nrow(tasks)), function(i)
  score_repeat(cases[[tasks$case[i]]], tasks$r[i], B, method),
  future.seed = TRUE, future.scheduling = Inf)
results <- do.call(rbind, lapply(seq_along(cases), function(j)
  summarise_case(cases[[j]], do.call(rbind, rows[tasks$case == j][order(tasks$r[tasks$case == j])]))))
future::plan(future::sequential)
cat(sprintf("method = \"%s\", %d repeats of 5-fold cross-validation, B = %d, %d workers, %.0f s\n",
            method, repeats, B, workers, as.numeric(Sys.time() - started, units = "secs")))
cat("error: mean squared error (numeric) or Brier score (classes); ratio = sdr / lm\n")
if (nzchar(repeats_file)) saveRDS(results, repeats_file)
print(results[names(results) != "repeats"], digits = 3, row.names = FALSE)
