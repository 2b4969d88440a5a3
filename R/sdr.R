# sdr(): the two interfaces, and the road from the user's data to a numeric
# model matrix and a response, as lm() takes them.

#' Sufficient dimension reduction: the directions of the predictors that
#' explain a response
#'
#' Fits the directions \eqn{\beta}{beta} of the predictors such that the
#' response depends on them only through \eqn{\beta^T x}{beta'x}, possibly
#' non-linearly. The predictors are centred and whitened, the d x d matrix
#' of [vecMfcn()] (or [vecMfmn()]) is computed on the whitened predictors,
#' its leading eigenvectors are mapped back to the original scale, and the
#' number of directions is estimated by permutation tests of "no direction"
#' and of each dimension that hold the predictors fixed.
#'
#' @section What the method assumes of X, and what whitening does:
#' The matrix of [vecMfcn()] finds the directions of standardised
#' predictors \eqn{Z}{Z}, the centred predictors whitened (below),
#' whose coordinates are uncorrelated with unit variance. Along a direction
#' of \eqn{Z}{Z} that is independent of the response and of the other
#' directions and has a Gaussian distribution, the expected contribution to
#' \eqn{M}{M} is exactly zero; so the method assumes that the predictors are
#' roughly elliptical (Gaussian-like, no strong non-linear dependence among
#' them). Without whitening, correlated predictors put their largest
#' principal component into \eqn{M}{M} whatever the response does.
#'
#' `sdr()` whitens through the standardised predictors: each centred column
#' is divided by its standard deviation, \eqn{X_s = (X - \mu) S^{-1}}{Xs =
#' (X - mu) S^-1}, whose covariance is the correlation matrix, and with the
#' decomposition \eqn{X_s = Q R}{Xs = Q R} (orthonormal Q, upper triangular
#' R, by Gram-Schmidt with the projections taken twice),
#' \eqn{Z = Q \sqrt{n - 1}}{Z = Q sqrt(n - 1)}. So \eqn{Z = (X - \mu) W}{Z =
#' (X - mu) W} with the whitening \eqn{W = S^{-1} R^{-1} \sqrt{n - 1}}{W =
#' S^-1 R^-1 sqrt(n - 1)}, \eqn{W W^T = \Sigma^{-1}}{W W' = Sigma^-1}
#' (\eqn{\Sigma}{Sigma} the sample covariance, divisor n - 1). Decomposing
#' \eqn{X_s}{Xs} itself, not its cross-product, keeps Z accurate to the
#' condition of the standardised predictors rather than its square. Z
#' depends on the order of the predictors only through a rotation, which
#' changes M and `directions_z` by the same rotation and leaves the
#' eigenvalues and the directions on the original scale as they are (up to
#' rounding). Z does not depend on the unit of any predictor: one rescaled
#' by any factor (say \eqn{10^{150}}{10^150} or
#' \eqn{10^{-150}}{10^-150}) or shifted gives the same \eqn{Z}{Z}, \eqn{M}{M}
#' and eigenvalues up to rounding, and the same subspace (each sum is taken
#' on the columns over a power of two near their largest magnitude, so that
#' none overflows). A direction \eqn{\eta}{eta} on the whitened scale is the
#' direction \eqn{\beta = W \eta}{beta = W eta} on the original scale:
#' \eqn{\eta^T z = \beta^T (x - \mu)}{eta'z = beta'(x - mu)}. Only a
#' predictor whose standard deviation is so close to the smallest doubles
#' that its inverse is not a double (below about 1e-308) is refused, by
#' name.
#'
#' @section The data:
#' The formula interface follows [lm()]: `data`, `subset` and `na.action`
#' (by default [na.omit()]; the print says how many rows were dropped) are
#' read by [model.frame()], and factors and interactions are coded by
#' [model.matrix()] as `lm` codes them in a model with an intercept; the
#' intercept column itself is dropped (the predictors are centred). Collinear
#' predictors and columns with zero variance are an error that names them:
#' they have no direction of their own. The x/y interface takes a numeric
#' matrix or a data frame (whose factors are coded the same way).
#'
#' With `target = "central"` a numeric response enters the kernel through
#' its normal scores `qnorm(rank(y) / (n + 1))` (tied values share their
#' mean rank). The central subspace of y is that of any one-to-one
#' transform of y, and so is the fit: it depends on y only through its
#' order, as slicing estimators do, and a few outlying values cannot set
#' the width of the y-kernel for all the others. With `target = "mean"`
#' the response is centred and scaled, and its values weigh the kernel. A
#' factor response (classification) needs `target = "central"`: two points
#' of the same class get a kernel factor of 1 from the response and two
#' points of different classes 0, so the fit does not depend on the order
#' of the levels.
#'
#' @section The precisions:
#' By default `theta = 1 / p` for the p whitened predictors and
#' `theta_y = 1 / var(s)` for the normal scores s of the response: a
#' typical pair of points then gets a kernel factor of about
#' \eqn{e^{-1}}{exp(-1)} from each. With `tune = TRUE` they are chosen from
#' the grid `theta` times 1/16, 1/8, ..., 4, 8 and `theta_y` times 1/4,
#' 1/2, 1, 2 (`theta_y` only for a numeric response and
#' `target = "central"`) as the pair whose first k sufficient predictors
#' \eqn{u = \hat\eta^T z}{u = eta' z}, for the given dimension k (or, when
#' it is estimated, the ladle's estimate at the centre of the grid), predict
#' the response best. The score is the mean squared leave-one-out error of
#' a Nadaraya-Watson smoother on u with a Gaussian kernel of the
#' normal-reference bandwidth \eqn{(4 / (k + 2))^{1/(k+4)} n^{-1/(k+4)}}{(4
#' / (k + 2))^(1 / (k + 4)) n^(-1 / (k + 4))}; what it predicts is, for
#' `target = "central"`, the indicators of y at or below its deciles (of
#' each class, for a factor), so that the score is the Brier score of the
#' predicted conditional distribution, and for `target = "mean"` y itself.
#' While the best point is on an edge of the grid, the grid extends one
#' step past it, up to the limit `grid_extension` of [sdr_control()];
#' `print()` says when the chosen point lies outside the first grid.
#' The grid and the scores are kept in `tuning`. Tuning runs no bootstrap:
#' with a given dimension `B` and `seed` are not used.
#'
#' Precisions so large that the kernel of every two distinct points is 0
#' (`theta = 1e10` on standardised predictors) leave only the identity term
#' of M: M is then a multiple of the identity, which holds nothing of the
#' data, and the fit stops and says so. Where the k-th and (k+1)-th
#' eigenvalues of M are equal to rounding (a design symmetric under a
#' rotation of the predictors), the first k directions are not determined
#' by the data, and the fit warns.
#'
#' @section The number of directions:
#' With `dimension = NULL` it is estimated in two steps over
#' k = 0, ..., kmax, by default kmax = min(p - 1, floor(p / log p)) (1 for
#' a single predictor; `kmax` of [sdr_control()] sets it, up to p).
#'
#' First a permutation test of "y is independent of the predictors": the
#' largest eigenvalue of \eqn{M - M_0}{M - M0} against its values over `B`
#' random permutations of the rows of the response, with p-value (1 + the
#' number of permuted values at least as large) / (B + 1).
#' \eqn{M_0}{M0} is the mean of M over all the permutations of the
#' response, in closed form (M is linear in the kernel matrix, whose mean
#' over the permutations is the predictors' kernel times the mean of the
#' response's factor over pairs): what the predictors' own law puts into
#' M, which is zero for Gaussian predictors and can exceed the eigenvalue
#' of a weak direction for a binary or skewed one (see the note of
#' [summary.sdr()]). It is the same for every permutation, so the test is
#' exact with it as without. When it is above 0.05 the dimension
#' is 0 (so `B` must be at least 19 for any other estimate; a smaller `B`
#' gives a warning). Permuting y gives data of the same distribution as the
#' data when y is independent of the predictors, whatever the distribution
#' of the predictors. (The ladle alone cannot tell the flat spectrum of
#' pure noise from a single direction: it said 1 in about a quarter of
#' samples with y independent of x.)
#'
#' Otherwise the tests of each dimension (below) run in order, k = 1, 2,
#' ..., and the dimension is the first k whose test of d = k does not reject
#' at `level` (kmax when every test up to kmax - 1 rejects): the default
#' `rule = "sequential"`. They cost B evaluations of M
#' per k tested, so the answer d costs about d + 1 passes of B beyond the
#' bootstrap, whatever kmax.
#'
#' With `rule = "ladle"` the dimension is the k from 1 to min(kmax, p - 1)
#' where the ladle criterion is smallest: the sum of the (k+1)-th
#' eigenvalue of M (the eigenvalues normalised by their sum, then by one
#' plus the sum of the first kmax + 1) and of the bootstrap variability of
#' the first k eigenvectors, \eqn{1 - |\det(B_k^T B_k^*)|}{1 - |det(B_k'
#' B_k*)|} averaged over the `B` replicates (normalised by one plus its sum
#' over k). Both parts of the ladle vanish at k = p, which it cannot weigh:
#' with `kmax = p` the dimension is p when the test of d = p - 1 below
#' rejects. The ladle takes any large and stable eigenvalue for a direction,
#' and predictors far from Gaussian give M such eigenvalues of their own: a
#' binary factor or a log-normal predictor that the response ignores,
#' beside Gaussian ones, was a second direction in every sample, and on
#' real predictor sets the ladle was right in 0 to 100 % of the samples
#' where the tests were right in 88 to 100 % (`bench/dimension.R`,
#' `bench/real_predictors.R`). The criterion is kept (`criterion`, shown by
#' [summary.sdr()]) whatever the rule.
#' With one predictor the test of no direction alone decides between 0 and
#' 1.
#'
#' A replicate is the fit's own steps on a resample of the rows (drawn
#' with replacement): the resampled whitened predictors are centred and
#' whitened again, as the data were, so that the variability of the
#' whitening is part of that of the subspace, and the resampled response is
#' coded again as the data's was (the normal scores of its values, or its
#' values centred and scaled; class codes stay). The precisions are the
#' fit's. A resample flat or nearly flat along some direction (a rare level
#' of a factor drawn no time) is only centred.
#'
#' @section A test for each dimension:
#' For k >= 1 the fit tests H0: d = k against d > k (`dimension_tests`,
#' with the test of no direction as k = 0, shown by [summary.sdr()]).
#' Under H0 the response depends on the whitened predictors only through k
#' sufficient predictors \eqn{U = Z V_k}{U = Z V_k}, and responses of rows
#' with nearly the same U are exchangeable whatever the law of the
#' predictors. \eqn{V_k}{V_k} is the fit's first k directions refined by
#' minimum average variance steps, which assume nothing of that law. Each
#' of `B` draws keeps every row of the predictors as it is and moves the
#' response: the local-linear smooth of y on U plus its residuals permuted
#' within cells of 10 to 19 rows of nearly the same U (median splits of U;
#' a factor response permuted within the cells), coded again as the fit
#' codes y, and gives M* on the same whitened predictors. The statistic is
#' the largest eigenvalue of \eqn{Q^T (M - \bar M) Q}{Q'(M - Mbar)Q}, Q an
#' orthonormal basis of the complement of \eqn{V_k}{V_k} and
#' \eqn{\bar M}{Mbar} the mean of M and the B matrices M*: the part of M
#' beyond the k directions that the null does not account for; what the
#' predictors' own law puts into M is in every M* and cancels. The p-value
#' is (1 + the number of draws at least as large) / (B + 1). On Gaussian
#' and on real predictor sets the test at the true dimension rejected in 0
#' to 12 % of the samples at level 0.05 (`bench/dimension.R`,
#' `bench/real_predictors.R`); the permutation of the predictors orthogonal
#' to the first k eigenvectors that it replaces is exact only for Gaussian
#' predictors and rejected every time on Boston's.
#'
#' Each test is one pass of futures of B evaluations of M (their B p x p
#' matrices held at once), after its refinement of k directions (O(n
#' min(n, 400) p k) per step, a few steps) and its smoother (O(n min(n,
#' 2000) k)). The tests run in order and stop at the first that does not
#' reject; `sequential = TRUE` in [sdr_control()] runs them so with
#' `rule = "ladle"` too.
#'
#' The bootstrap replicates and the permutations (each drawn with its
#' replicate, and each candidate matrix of either a task of its own) run as
#' futures ([future::future()], in as many runs of tasks as the work pays
#' for, see [quorvale-parallel]): sequentially
#' unless the user sets a [future::plan()], with random numbers from one
#' L'Ecuyer-CMRG stream per replicate drawn from `seed` (as `future.apply`'s
#' `future.seed` draws them), so that the result is the same on every
#' plan and number of workers (with a `seed` the caller's own random
#' number stream is left as it was); the fit's linear algebra is R's own, so
#' it is also the same whatever the BLAS and its threads (see
#' [quorvale-parallel]); a [progressr::progressor()] signals one step
#' per bootstrap replicate and one per permutation (see
#' [progressr::with_progress()]).
#'
#' With `tune = TRUE` and the dimension estimated, the bootstrap runs twice
#' on the same resamples: at the centre of the grid, for the ladle's
#' estimate at which the precisions are scored, and at the chosen
#' precisions, for the estimate that is reported (`B` more progress steps).
#'
#' @section The response model:
#' The fit keeps a model of the response on its sufficient predictors,
#' chosen when it is fitted (see "The response model" in [predict.sdr()]),
#' which `predict(type = "response")`, [fitted()] and [residuals()] use
#' without fitting it again. Up to 1500 rows each of its five folds is
#' scored on directions refitted without the fold by the fit's method
#' (kernel fits at the fit's precisions; for a refined fit its chosen
#' candidate's procedure, from its start made on those rows); past
#' 1500 rows it is chosen on a fixed subset of 1500 rows on the fit's
#' directions, and a kernel smoother smooths at most 2000 rows, so that
#' the choice costs a few seconds at any n and predictions cost O(n)
#' (for n = 2 10^5, p = 5 and k = 2, a few seconds for the choice,
#' fitted() in under a second and predictions of 10^6 new rows in about
#' 2 s; `bench/prediction_cost.R`).
#'
#' @section Large n:
#' The exact M costs time in n^2 (about 4 s at n = 50000 and p = 10 on one
#' core, and a fit with its dimension estimated (2 + kmax) B + 1 of them).
#' With `landmarks` (a setting of [sdr_control()]) M is computed from m
#' landmark rows L drawn at random: the kernel matrix K is replaced by its
#' Nystrom approximation \eqn{K_{nL} K_{LL}^{-1} K_{Ln}}{K_nL K_LL^-1 K_Ln},
#' which with the weights of the target (the values y for `target =
#' "mean"`) gives every term of M, in time O(n m p + m^3): two passes over
#' the rows in chunks of 32 MB of \eqn{K_{nL}}{K_nL}, some 25 ns a row and
#' landmark at p = 10 on the reference BLAS (43 s at n = 10^6, m = 2048, one
#' core). The passes of the fit's own M are spread over the
#' [future::plan()], each worker sent the rows of its share; where all of
#' \eqn{K_{nL}}{K_nL} takes at most 512 MB it is kept for the second pass,
#' in this process, in place of being formed again. With every row a
#' landmark it is M to rounding; its distance from the exact subspace falls
#' as about m^-2 and does not grow with n, while the exact estimator's own
#' error falls as n^(-1/2), so the landmarks needed grow slowly with n.
#'
#' `landmarks = "auto"` (the default) keeps the exact M up to 10000 rows.
#' Beyond, it starts from 256 landmarks and doubles them (at most to 8192
#' and within n / 32, so that it stays several times cheaper than the exact
#' M) until
#' the leading subspace (of the given dimension, or the first direction
#' when it is estimated) moves by less than \eqn{2/\sqrt{n}}{2 / sqrt(n)}
#' (the sine of the largest angle) from one to the next, a fraction of the
#' estimator's sampling error; narrow kernels get more landmarks than wide
#' ones; with `tune = TRUE` those chosen at the centre of the grid serve
#' every point of it. Where
#' the response does not depend on the predictors the leading direction is
#' noise and the growth ends at the cap; the permutation test stays valid,
#' as every permutation gets the same approximation. A
#' number m takes m landmarks; `NULL` the exact M always. The landmarks are
#' drawn from `seed` (in a stream of their own) or, without one, from the
#' session's generator, once, in this process: the fit is the same on every
#' plan. `blocks` is not used with landmarks. `print()` says when M is
#' approximate, and with how many landmarks.
#'
#' A replicate is never a copy of the data. A bootstrap resample is the
#' counts of the rows drawn (multinomial weights): the kernel's sums over
#' the pairs of its n rows are the sums over the data's rows with the
#' counts as weights, the resample's whitening comes from its weighted
#' moments and its response is coded again from the counts, so it is the
#' same estimator as the resample formed row by row (M the same to
#' rounding, 4e-15 of its largest entry; the coded response the same
#' doubles), at 0.63 of the cost (the rows drawn no time are not read).
#' A permutation of the response, and a draw of the null of a test of
#' each dimension, are a new response over the same rows, whose M is
#' computed in the same passes over the data. The landmarks of a replicate
#' are its rows at the fit's positions. The data go to each future once
#' (shared with forked workers); each worker then holds a replicate's
#' n-vectors (counts, codes, a permutation) and chunk-sized scratch.
#'
#' Memory, with landmarks (measured at n = 10^6, p = 10, m = 2048; 8np
#' bytes is the data, 76 MB there): the session about 0.25 GB + 13 x 8np
#' in the whitening and the checks of the predictors (1.3 GB there), plus
#' up to 0.8 GB of kept \eqn{K_{nL}}{K_nL} below some n m = 7 10^7; with the
#' dimension estimated its peak came in the tests of each dimension, 3.7 to
#' 4.0 GB at n = 10^6 when the refinement of the directions of a test's
#' null (minimum average variance steps, some 2.3 KB a row) weighed n/2
#' rows; it weighs 10^5 evenly spaced rows beyond that many by default
#' (`refine_rows` of [sdr_control()] when given), and the peak is 3.1 GB.
#' A worker of `multisession` or a cluster holds about 0.1 GB +
#' 2 (8np + 24n) (the data and their copy in transit) + 0.2 GB of a task's
#' scratch and \eqn{2 \times 8 m^2}{2 x 8 m^2} for K_LL and its factor
#' (0.38 to 0.41 GB there). For W workers, the session plus W times a
#' worker: with 14 `multisession` workers at n = 10^6, 7.7 GB in all at
#' most (the sum of the processes' proportional shares; 8.2 to 8.5 GB
#' when the nulls weighed n/2 rows). A `multicore`
#' worker shares the data with the session by the fork, but R's collector
#' writes into the pages it shares: 1.2 GB a forked worker there, 10.7 GB
#' in all with 14, so at large n `multisession` is the leaner plan.
#'
#' With `tune = TRUE` the leave-one-out score is computed a block of rows at
#' a time on the plan, never holding an n x n matrix; beyond 10000 rows it
#' scores 4096 rows drawn at random, each predicted from all the others
#' (`tune = TRUE` at n = 20000, p = 5, the dimension given: 48 s on one
#' core).
#'
#' With the dimension estimated the fit computes 2B + 1 matrices M in one
#' pass of futures (each resample, each permutation of the response, and
#' the permutation mean M0), then B for each test of d = k that it runs
#' (up to the first that does not reject), each M a task of its own: at
#' n = 10^6, p = 10, B = 20 and one direction, 81 of them, 359 s on 14
#' `multisession` workers and 813 s on 4 (load average 4 to 13), of which
#' the session's own steps between the passes (the landmarks' growth, the
#' refinement and the cells of the test's null) some 50 s.
#'
#' Where B resamples of M are still too slow, take fewer: `B = 20` keeps
#' the permutation test able to reject at 5 % (its smallest p-value is
#' 1/21), at the price of a coarser p-value and a noisier bootstrap part of
#' the ladle. The dimension then stayed right on clear models at n = 50000
#' (see `bench/landmarks.R` in the sources).
#'
#' @param x For the x/y interface, the predictors: a numeric matrix or a data
#'   frame (numeric columns and factors), one row per observation.
#' @param formula A formula `response ~ predictors`, as for [lm()].
#' @param data A data frame (or list, or environment) holding the variables
#'   of the formula, as for [lm()].
#' @param subset An optional vector selecting the rows to use, as for [lm()].
#' @param na.action What to do with rows that have missing values: a
#'   function such as [na.omit()] (the default), [na.exclude()] or
#'   [na.fail()].
#' @param y For the x/y interface, the response: a numeric vector or a factor
#'   with one value per row of `x`.
#' @param target `"central"` for the directions that explain the whole
#'   conditional distribution of the response ([vecMfcn()]), `"mean"` for
#'   those that explain its regression function only ([vecMfmn()], on the
#'   response centred and scaled).
#' @param theta,theta_y The precisions of the kernel on the whitened
#'   predictors and on the response: single positive numbers, or `NULL` for
#'   the default rule (see the section on the precisions); `theta_y` is a
#'   precision on the normal scores of the response. It is not used with
#'   `target = "mean"` nor with a factor response.
#' @param tune `TRUE` to choose the precisions from the data (see the
#'   section on the precisions); then `theta` and `theta_y` are the centres
#'   of the grid.
#' @param dimension `NULL` to estimate the number of directions, or a whole
#'   number from 0 to p to fix it (and run no bootstrap).
#' @param method `"kernel"` (the default) for the directions of the kernel
#'   matrix alone, `"refined"` to refine the kernel fit's directions by
#'   local-linear smoothing on the sufficient predictors (see the section
#'   on the refined fit).
#' @param rule How the dimension is estimated once the test of no direction
#'   rejects: `"sequential"` (the default), the first k whose test of d = k
#'   does not reject at `level` (the tests run in order and stop there), or
#'   `"ladle"`, the ladle estimator (no test beyond the test of no
#'   direction, but that of d = p - 1 with `kmax = p`). The ladle takes a
#'   large and stable eigenvalue of M for a direction, and a binary,
#'   discrete or skewed predictor gives M one of its own even when the
#'   response ignores it; the tests hold the predictors fixed and meet it in
#'   their null too (see the section on the number of directions).
#' @param smoother The model of the response on the sufficient predictors
#'   behind [predict.sdr()], [fitted()] and [residuals()], fitted with the
#'   directions and kept in the fit: `"auto"` (the default) chooses among
#'   lm's fit, additive penalised splines on top of it and the local-linear
#'   kernel smoother, each smooth possibly shrunk towards lm's fit, by
#'   cross-validation; `"linear"`, `"additive"` and `"kernel"` take one of
#'   them; `"gam"` a joint smooth of [mgcv::gam()] (which must be
#'   installed). See "The response model" in [predict.sdr()].
#' @param control `NULL`, or the settings of the fit made by
#'   [sdr_control()] (then no setting is given by name).
#' @param fit `FALSE` to return the problem the fit would estimate (an
#'   object of class `"sdr_problem"`, as `gam(fit = FALSE)` returns its
#'   set-up): the checked model matrix `x` and response `y`, the whitened
#'   predictors `Z` with their `means` and `whitening`, the coded
#'   `response`, the `kernel` (its precisions and blocks),
#'   `landmark_order` (the rows in the order they become landmarks, or
#'   `NULL` for the exact M), the `dimension` given (or `NULL`), `kmax`
#'   and the dimensions `tested`, the `method`, `rule`, `tune`, `smoother`,
#'   the `seed` of the replicates and the `control`.
#' @param ... The settings of [sdr_control()], by name: `B` (the number of
#'   bootstrap replicates, at least 2), `seed` (`NULL`, the replicates
#'   drawing their streams from the session's random number generator, or
#'   a whole number), `blocks`, `landmarks`, `kmax`, ... Anything else is
#'   an error (`weights` and `offset` too: they are not supported).
#'
#' @return An object of class `"sdr"`, a list with
#'   \describe{
#'     \item{`directions`}{p x p matrix: the directions on the original scale
#'       of the predictors, columns in decreasing order of eigenvalue, each of
#'       unit length with its largest entry positive; rows named by predictor
#'       (the columns of the model matrix), columns `dir1`, ..., `dirp`.}
#'     \item{`directions_z`}{the same directions on the whitened scale:
#'       the eigenvectors of `M`, with the signs of `directions`.}
#'     \item{`eigenvalues`}{the p eigenvalues of `M`, decreasing.}
#'     \item{`dimension`}{the number of directions, estimated or given.}
#'     \item{`criterion`}{`NULL` when the dimension was given, otherwise a
#'       data frame over k of the ladle criterion: its eigenvalue part, its
#'       bootstrap part and their sum.}
#'     \item{`permutation`}{`NULL` when the dimension was given, otherwise
#'       the permutation test of no direction: a list with the largest
#'       eigenvalue of M (`statistic`) and its `p_value`.}
#'     \item{`theta`, `theta_y`}{the precisions used (`theta_y` is `NA` with
#'       `target = "mean"`; for a factor response it is the precision on the
#'       integer class codes that makes the kernel a class indicator).}
#'     \item{`tuning`}{`NULL` or, with `tune = TRUE`, the grid with the
#'       score of each point.}
#'     \item{`M`}{the d x d matrix on the whitened predictors.}
#'     \item{`n`, `n_dropped`}{the number of rows used, and dropped by
#'       `na.action`.}
#'     \item{`means`, `whitening`}{the means of the predictors and
#'       the whitening \eqn{W = S^{-1} R^{-1} \sqrt{n - 1}}{W = S^-1 R^-1 sqrt(n - 1)} (see the
#'       first section).}
#'     \item{`x`, `y`}{the model matrix and the response used.}
#'     \item{`kernel_y`}{the response as the kernel takes it: its normal
#'       scores, centred and scaled values, or class codes.}
#'     \item{`control`}{the settings of the fit, from [sdr_control()].}
#'     \item{`rule`, `smoother`}{as given.}
#'     \item{`bootstrap`}{`NULL` when the dimension was given, otherwise
#'       the `B` bootstrap replicates: each a p x kmax matrix with
#'       orthonormal columns, the leading subspaces of a resample on the
#'       whitened scale (the first k columns span its first k directions);
#'       [vcov.sdr()] and [confint.sdr()] read them.}
#'     \item{`dimension_tests`}{`NULL` when the dimension was given,
#'       otherwise a data frame over k of the test of d = k: the (k+1)-th
#'       eigenvalue of M (`statistic`) and its `p_value`.}
#'     \item{`assign`}{the term of each column of `x`, as in [lm()].}
#'     \item{`formula`, `model`}{the two-sided formula and the model frame,
#'       as [lm()] keeps them (see [formula.sdr()]).}
#'     \item{`target`, `B`, `seed`, `call`, `terms`, `xlevels`, `contrasts`,
#'       `na.action`}{as their names say; the last four as in [lm()].}
#'   }
#'
#' @seealso [predict.sdr()] (also for predictions of the response),
#'   [coef.sdr()], [plot.sdr()], [summary.sdr()], [cv_dimension()], the
#'   generics of [formula.sdr()];
#'   [coordinate_test()] and [drop1.sdr()] for which predictors matter,
#'   [standardised_directions()], [vcov.sdr()] and [confint.sdr()] for the
#'   directions per standard deviation and their bootstrap errors;
#'   [sdr_control()] for the settings of the fit, [sdr_fit()] for the fit
#'   on a model matrix; [vecMfcn()] for the matrix itself.
#'
#' @examples
#' # Ozone against solar radiation, wind and temperature
#' fit <- sdr(Ozone ~ Solar.R + Wind + Temp, data = airquality, B = 20, seed = 1)
#' fit
#' coef(fit)
#' head(predict(fit))
#'
#' # The x/y interface, a fixed dimension, and a factor response
#' fit2 <- sdr(x = iris[, 1:4], y = iris$Species, dimension = 2)
#' summary(fit2)
#' plot(fit2)
#' @export
sdr <- function(x, ...) UseMethod("sdr")

#' @rdname sdr
#' @export
sdr.formula <- function(formula, data, subset, na.action = na.omit,
                        target = c("central", "mean"), method = "kernel",
                        rule = c("sequential", "ladle"), theta = NULL, theta_y = NULL,
                        tune = FALSE, dimension = NULL, smoother = "auto", control = NULL,
                        fit = TRUE, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("sdr")
  control <- fit_settings(control, ...)
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"), names(mf), 0L))]
  mf$na.action <- na.action
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- plain_frame(eval(mf, parent.frame()))
  tt <- attr(mf, "terms")
  if (attr(tt, "response") == 0L)
    stop("formula must have a response on its left-hand side", call. = FALSE)
  design <- design_matrix(mf)
  problem <- sdr_problem(design$X, stats::model.response(mf), target, method, rule, theta,
                         theta_y, tune, dimension, smoother, control)
  if (!check_flag(fit, "fit")) return(problem)
  new_sdr(estimate_sdr(problem), design, cl)
}

#' @rdname sdr
#' @export
sdr.default <- function(x, y, na.action = na.omit, target = c("central", "mean"),
                        method = "kernel", rule = c("sequential", "ladle"), theta = NULL,
                        theta_y = NULL, tune = FALSE, dimension = NULL, smoother = "auto",
                        control = NULL, fit = TRUE, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("sdr")
  if (missing(y)) stop("y is missing: give the response as y", call. = FALSE)
  control <- fit_settings(control, ...)
  if (!(is.matrix(x) && is.numeric(x)) && !is.data.frame(x))
    stop(sprintf("x must be a numeric matrix or a data frame, not %s", describe(x)),
         call. = FALSE)
  # The response is checked with the problem; here only what the model
  # frame needs to hold it: a vector, one value per row.
  if (!is.atomic(y))
    stop(sprintf("y must be a numeric vector or a factor, not %s", describe(y)), call. = FALSE)
  if (NROW(y) != nrow(x) || !is.null(dim(y)) && NCOL(y) != 1L)
    stop(sprintf("y must have one value per row of x (%s), not %s",
                 format_count(nrow(x)), format_count(NROW(y))), call. = FALSE)
  x <- as.data.frame(x, optional = TRUE)
  if (ncol(x) == 0L) stop("x must have at least one column", call. = FALSE)
  if (is.null(names(x)) || any(!nzchar(names(x))) || anyNA(names(x)))
    names(x) <- paste0("x", seq_len(ncol(x)))
  names(x) <- unique_names(names(x), "x")
  # The response under a name that no predictor has.
  yname <- make.unique(c(names(x), "y"))[ncol(x) + 1L]
  frame <- x
  frame[[yname]] <- if (is.null(dim(y))) y else drop(y)
  formula <- stats::reformulate(sprintf("`%s`", gsub("`", "\\\\`", names(x))),
                                response = as.name(yname))
  environment(formula) <- baseenv()
  mf <- plain_frame(stats::model.frame(formula, frame, na.action = na.action,
                                       drop.unused.levels = TRUE))
  design <- design_matrix(mf, names(x))
  problem <- sdr_problem(design$X, stats::model.response(mf), target, method, rule, theta,
                         theta_y, tune, dimension, smoother, control)
  if (!check_flag(fit, "fit")) return(problem)
  new_sdr(estimate_sdr(problem), design, cl, predictor_names = names(x))
}

# The model matrix of a model frame, coded as lm() codes a model with an
# intercept (treatment contrasts drop a level of each factor), without the
# intercept column: the fit centres the predictors, and a full set of
# dummies would be collinear once centred.  With the terms, factor levels,
# contrasts and na.action that predict() needs.  `names`: the predictors of
# the x/y interface, one per term, which name its columns.
design_matrix <- function(mf, names = NULL) {
  tt <- attr(mf, "terms")
  offsets <- attr(tt, "offset")
  if (!is.null(offsets))
    stop(sprintf(paste0("offset terms are not supported: %s; the directions do not depend on a ",
                        "known part of the response: subtract it from the response instead"),
                 paste(vapply(as.list(attr(tt, "variables"))[offsets + 1L], deparse1, ""),
                       collapse = ", ")), call. = FALSE)
  tt <- without_response_terms(tt)
  attr(mf, "terms") <- tt
  tx <- stats::delete.response(tt)
  attr(tx, "intercept") <- 1L
  X <- stats::model.matrix(tx, mf)
  contrasts <- attr(X, "contrasts")
  # The term of each column, as lm's "assign" without the intercept.
  assign <- attr(X, "assign")[colnames(X) != "(Intercept)"]
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  attr(X, "assign") <- NULL
  colnames(X) <- named_columns(colnames(X), assign, tx, names)
  if (ncol(X) == 0L) stop("the model has no predictors", call. = FALSE)
  check_rows(nrow(X), ncol(X), length(attr(mf, "na.action")))
  list(X = X, terms = tx, xlevels = stats::.getXlevels(tt, mf), contrasts = contrasts,
       na.action = attr(mf, "na.action"), assign = assign, formula = stats::formula(tt),
       model = mf)
}

# Columns of a model matrix of the x/y interface under the names of x:
# model.matrix() names each after its term as the formula deparses it, a
# name such as "a b" back-quoted, and a factor's after it and the level.
# `assign` is the term of each column; with no `names` (the formula
# interface, where the user wrote the back-quotes) the names stay, as lm's.
named_columns <- function(columns, assign, terms, names) {
  if (is.null(names)) return(columns)
  labels <- attr(terms, "term.labels")
  for (j in seq_along(labels)) {
    at <- which(assign == j)
    columns[at] <- paste0(names[j], substring(columns[at], nchar(labels[j]) + 1L))
  }
  columns
}

# The terms without those on the right-hand side that hold the response
# (y ~ x + y, or . ~ . + y through update()), dropped with lm's warning.
# Left in, delete.response() keeps such a term with no variable, and
# model.matrix() gives it a column that nothing writes: memory as it was
# left, a different predictor on each call.
without_response_terms <- function(tt) {
  response <- attr(tt, "response")
  factors <- attr(tt, "factors")
  if (response == 0L || length(factors) == 0L) return(tt)
  holds <- factors[response, ] != 0
  if (!any(holds)) return(tt)
  labels <- attr(tt, "term.labels")
  warning(sprintf("the response appeared on the right-hand side and was dropped: %s",
                  paste(labels[holds], collapse = ", ")), call. = FALSE)
  if (all(holds)) stop("the model has no predictors", call. = FALSE)
  stats::drop.terms(tt, which(holds), keep.response = TRUE)
}

# The columns of a model frame with a class whose as.double() gives their
# numbers (bit64's integer64 keeps int64 bits in doubles, which
# model.matrix() would read as they are) as plain doubles, as the
# low-level functions take them.
plain_frame <- function(mf) {
  for (j in seq_along(mf)) {
    col <- mf[[j]]
    if (is.object(col) && is.numeric(col) && !is.factor(col)) {
      plain <- as_plain_numeric(col)
      if (!is.null(plain)) mf[[j]] <- plain
    }
  }
  mf
}
