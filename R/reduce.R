# The d x d reductions of a kernel matrix, and the composites straight from
# the points (one compiled call, or the split of split.R).

# The checked arguments of a reduction, and the compiled call.
reduction <- function(entry, X, A, theta, s) {
  X <- check_points(X)
  A <- check_kernel(A, nrow(X))
  entry(X, A, check_number(theta, "theta"), check_number(s, "s"), result_matrix(X))
}

#' Reduce a kernel matrix to a symmetric d x d matrix
#'
#' The kernel-weighted sum, over all pairs of points, of the outer products
#' of two linear combinations of the pair, normalised by n^2 and scaled by
#' `s`. `IplusMnorm()` adds a multiple of the identity. With a kernel matrix
#' from [Afc()] or [Afm()], the leading eigenvectors of the result point
#' along the directions of `X` that explain `y` (see [directions()]).
#'
#' With \eqn{x_i}{x_i} the i-th row of `X` as a column vector and a
#' symmetric `A`, `Mnorm()` gives
#' \deqn{M = \frac{s}{n^2} \sum_{i=1}^n \sum_{j=1}^n A_{ij} \left((\theta+1) x_i - \theta x_j\right) \left((\theta+1) x_j - \theta x_i\right)^T,}{M = (s / n^2) sum_ij A[i, j] ((theta+1) x_i - theta x_j) ((theta+1) x_j - theta x_i)',}
#' which is
#' \deqn{M = \frac{s}{n^2} \left(\alpha X^T A X - \beta X^T \mathrm{diag}(A \mathbf{1}) X\right), \quad \alpha = \theta^2 + (\theta+1)^2, \quad \beta = 2\theta(\theta+1),}{M = (s / n^2) (alpha X'AX - beta X' diag(A 1) X), alpha = theta^2 + (theta+1)^2, beta = 2 theta (theta+1),}
#' and `IplusMnorm()` gives
#' \deqn{M + \frac{s \theta}{n^2} \Big(\sum_{i,j} A_{ij}\Big) I.}{M + (s theta sum(A) / n^2) I.}
#' At `theta = 0` both reduce to \eqn{(s/n^2) X^T A X}{(s / n^2) X'AX}.
#'
#' `A` need not be symmetric. The pairs \eqn{i \ne j}{i != j} are then read
#' from its upper triangle (each \eqn{A_{ij}}{A[i, j]}, \eqn{i < j}{i < j},
#' stands for both orders of the pair), while the diagonal and the column
#' totals \eqn{\sum_i A_{ij}}{sum_i A[i, j]} enter the terms of single
#' points, and `IplusMnorm()` uses the total of all entries: that is, for
#' \eqn{U}{U} the strict upper triangle of `A` and
#' \eqn{g_j = \alpha A_{jj} - \beta \sum_i A_{ij}}{g_j = alpha A[j, j] - beta sum_i A[i, j]},
#' \deqn{M = \frac{s}{n^2} \left(\alpha X^T (U + U^T) X + X^T \mathrm{diag}(g) X\right).}{M = (s / n^2) (alpha X'(U + U')X + X' diag(g) X).}
#' The result is exactly symmetric in every case.
#'
#' The sums are carried with extra precision. Up to n = 128 every sum is
#' compensated and each entry of `M` is the correctly rounded value; beyond,
#' the pair sums round in short runs, and the result is as a rule several
#' times more accurate than evaluating the matrix form above in R, though
#' not in every case: where both are within a few units in the last place,
#' either can come out ahead. A coordinate whose points lie on one side of 0,
#' each differing exactly from their mean (as points far from the origin
#' relative to their spread do), is reduced centred on the mean, with the
#' exact rank-two correction added once: such points keep the accuracy of a
#' pair-by-pair evaluation, where the matrix form above cancels. Past
#' |`theta`| of about 9.5e153, where \eqn{\alpha}{alpha} and
#' \eqn{\beta}{beta} exceed the largest double, the weights are scaled by a
#' power of two, and `M` stays finite where its definition is (every
#' off-diagonal kernel value 0). Time is
#' \eqn{O(n^2 d + n d^2)}{O(n^2 d + n d^2)} and scratch memory
#' \eqn{O(n d)}{O(n d)}, besides the n x n `A` passed in. Non-finite
#' entries spread to the entries of `M` they reach; n = 0 gives a matrix of
#' `NaN` (0 / 0), and `s = 0` a matrix of zeros.
#'
#' @param X The points: a numeric n x d matrix (double or integer) or a data
#'   frame of n rows and d numeric columns, one row per point.
#' @param A The kernel matrix: a numeric n x n matrix, one row and one column
#'   per row of `X`, typically from [Afc()] or [Afm()].
#' @param theta The coordinate precision: a single number, the `theta` of
#'   the kernel matrix.
#' @param s A scale factor: a single number, 1 by default.
#'
#' @return A symmetric double d x d matrix. When `X` has column names, they
#'   name both its rows and its columns; otherwise it has no dimnames.
#'
#' @seealso [vecMfcn()] and [vecMfmn()] to compute the kernel matrix and its
#'   reduction in one call, without holding the n x n matrix;
#'   [directions()] for the leading eigenvectors.
#'
#' @examples
#' # One point: M = s A x x', and the identity term adds s theta A to the diagonal.
#' X <- matrix(c(2, 3), 1, dimnames = list(NULL, c("u", "v")))
#' Mnorm(X, matrix(5), theta = 0.7)
#' IplusMnorm(X, matrix(5), theta = 0.7)
#'
#' # A kernel matrix, and the matrix form above
#' set.seed(1)
#' X <- matrix(rnorm(50 * 3), 50, 3)
#' A <- Afc(X, rnorm(50), theta = 1 / 3, theta_y = 1)
#' theta <- 1 / 3
#' alpha <- theta^2 + (theta + 1)^2
#' beta <- 2 * theta * (theta + 1)
#' all.equal(Mnorm(X, A, theta),
#'           (alpha * crossprod(X, A %*% X) - beta * crossprod(X, rowSums(A) * X)) / 50^2)
#' @name reduction
NULL

#' @rdname reduction
#' @export
Mnorm <- function(X, A, theta, s = 1) reduction(c_Mnorm, X, A, theta, s)

#' @rdname reduction
#' @export
IplusMnorm <- function(X, A, theta, s = 1) reduction(c_IplusMnorm, X, A, theta, s)

#' Kernel reduction straight from the points
#'
#' `vecMfmn()` and `vecMfcn()` compute the d x d matrix that [IplusMnorm()]
#' gives for the kernel matrix of [Afm()] or [Afc()] with `s = 1`, in one
#' call and without ever holding the n x n kernel matrix. Its leading
#' eigenvectors (see [directions()]) estimate the directions of `X` that
#' explain `y`.
#'
#' With \eqn{x_i}{x_i} the i-th row of `X` and \eqn{I}{I} the d x d
#' identity,
#' \deqn{M = \frac{1}{n^2} \sum_{i=1}^n \sum_{j=1}^n K_{ij} \left[\left((\theta+1) x_i - \theta x_j\right) \left((\theta+1) x_j - \theta x_i\right)^T + \theta I\right],}{M = (1 / n^2) sum_ij K[i, j] [((theta+1) x_i - theta x_j) ((theta+1) x_j - theta x_i)' + theta I],}
#' where for `vecMfmn()`
#' \deqn{K_{ij} = y_i y_j \exp\left(-\frac{\theta}{2} |x_i - x_j|^2\right)}{K[i, j] = y_i y_j exp(-theta |x_i - x_j|^2 / 2)}
#' and for `vecMfcn()`
#' \deqn{K_{ij} = \exp\left(-\frac{1}{2}\left(\theta |x_i - x_j|^2 + \theta_y (y_i - y_j)^2\right)\right).}{K[i, j] = exp(-(theta |x_i - x_j|^2 + theta_y (y_i - y_j)^2) / 2).}
#' `theta_y` enters only the kernel; the reduction uses `theta`. The result
#' is the same double, entry for entry, as
#' `IplusMnorm(X, Afc(X, y, theta, theta_y), theta)` (or `Afm()`), as far as
#' the latter can be computed.
#'
#' @section Choosing the precisions:
#' For centred and whitened coordinates (uncorrelated, unit variance, as
#' [sdr()] makes them), take `theta = 1 / d` and `theta_y = 1 / var(y)`.
#' (Scaling correlated coordinates one by one is not enough: the leading
#' direction then follows their largest principal component.) A typical
#' pair of points, with
#' \eqn{|x_i - x_j|^2 \approx 2d}{|x_i - x_j|^2 ~ 2d} and
#' \eqn{(y_i - y_j)^2 \approx 2 \mathrm{var}(y)}{(y_i - y_j)^2 ~ 2 var(y)},
#' then gets a kernel factor of about \eqn{e^{-1}}{exp(-1)} from each: the
#' kernel is as wide as the cloud, wide enough to average over many pairs
#' and narrow enough to see a non-linear dependence. On simulated
#' single-index models with n = 2000 and d = 8 this rule recovers the
#' direction to within a few degrees (see the demo in the package's
#' `examples` folder). In `vecMfmn()` the values are weights of the kernel,
#' so centre and scale `y` first (`drop(scale(y))`); with `vecMfcn()` their
#' location does not matter.
#'
#' @section Blocks and plans:
#' With `blocks = k` for k = q^2 + q + 1 and a prime q (7, 13, 31, 57, 133,
#' ...), the rows are cut into k blocks (row i into block
#' \eqn{(i - 1) \bmod k + 1}{(i - 1) mod k + 1}) and the call becomes 2k
#' independent tasks: the composite on the rows of each of k unions of
#' q + 1 blocks, chosen (the lines of a projective plane of order q) so that
#' every two blocks share exactly one union, and on each block alone. As
#' every pair of points is then counted once in
#' \deqn{n^2 M = \sum_U |U|^2 M_U - q \sum_B |B|^2 M_B,}{n^2 M = sum_U |U|^2 M_U - q sum_B |B|^2 M_B,}
#' the tasks give M exactly, up to rounding. They are run as futures
#' ([future::future()]) wherever [future::plan()] says:
#' one after another in this process under the default sequential plan, on
#' forked or background R processes with `multicore` or `multisession`, on
#' other machines with `cluster` or a batch scheduler. The package never sets
#' a plan. The tasks go out in as many futures as the work pays for, at most
#' one per worker and fewer where a future costs much, as on a batch
#' scheduler (see [quorvale-parallel]). Each future gets one share of the
#' tasks, dealt out by their cost,
#' and is sent only the rows of the blocks its tasks use (the caller holds
#' these copies while the call runs: at most about q + 2 times the size of
#' `X`, for as many workers as unions). The work is
#' \eqn{((q+1)^2 + 1) / (q^2 + q + 1)}{((q+1)^2 + 1) / (q^2 + q + 1)} times
#' that of one call (1.43 for 7 blocks, 1.31 for 13, 1.19 for 31, 1.14 for
#' 57), in tasks of about \eqn{(q+1)^2 / k^2}{(q+1)^2 / k^2} of it, the larger
#' started first; with 13 blocks, 14 workers finished 5 to 7 times sooner than
#' one call (see `bench/README.md` in the sources).
#'
#' The 2k parts are combined in a fixed order in double-double arithmetic
#' and rounded once, so the result depends on the data, the precisions and
#' `blocks` alone, never on the plan or the number of workers: the same
#' `blocks` gives the identical double everywhere (as long as the workers run
#' the same version of the package). It differs from `blocks = 1` by about one
#' unit in the last place of M's largest entry (more exactly, of the largest
#' entry of the same sum with every term taken by its absolute value).
#'
#' `blocks = "auto"` takes the largest such k whose blocks hold at least 3000
#' rows each, so 1 (one call, no tasks) for n < 21000, 7 up to n = 38999, 13
#' up to 92999, 31 up to 170999, and so on. `blocks = 1`, the default, is the single call.
#'
#' A progress bar: wrap the call in [progressr::with_progress()] (or set
#' [progressr::handlers()] globally); it advances once per task. When a task
#' fails (its worker dies, runs out of memory or cannot load the package) the
#' call ends with an error that names the task (when a worker dies, the
#' tasks of its share) and gives the reason, never with a partial M; an
#' interrupt under the sequential plan stops the call at once. A call that
#' ends early so leaves no share running on forked workers (`multicore`):
#' they are stopped. The workers of `multisession` and `cluster` plans are R
#' sessions that the future framework cannot interrupt: a share abandoned
#' there runs to its end before that worker takes new work.
#'
#' @section Size and cost:
#' The kernel values are computed tile by tile and reduced as they are made,
#' so memory is \eqn{O(n d)}{O(n d)} whatever n, and there is no limit on
#' n beyond that of `X` itself (at most 2^31 - 1 entries, as `.C` passes no
#' longer vector), unlike the kernel matrices of [Afm()] and [Afc()]
#' (n <= 46340). Time is \eqn{O(n^2 d + n d^2)}{O(n^2 d + n d^2)}: about a
#' second or less for n = 10000, d = 10 on one core.
#'
#' @inheritSection kernel_matrices The exponential
#'
#' @param X The points: a numeric n x d matrix (double or integer) or a data
#'   frame of n rows and d numeric columns, one row per point.
#' @param y The values: a numeric vector of length n, one value per row of
#'   `X`.
#' @param theta The precision of the coordinates: a single number.
#' @param theta_y The precision of the values (`vecMfcn()` only): a single
#'   number.
#' @param blocks 1 (the default: one call), `"auto"`, or the number of blocks
#'   the rows are cut into, q^2 + q + 1 for a prime q (7, 13, 31, 57, 133,
#'   ...) and at most n: the call is then made of 2 * `blocks` tasks, run on
#'   the current [future::plan()]. See "Blocks and plans".
#'
#' @return A symmetric double d x d matrix. When `X` has column names, they
#'   name both its rows and its columns; otherwise it has no dimnames.
#'   n = 0 gives a matrix of `NaN`.
#'
#' @seealso [directions()] for the leading eigenvectors; [Afc()], [Afm()]
#'   and [IplusMnorm()] for the two stages one at a time.
#'
#' @examples
#' # y depends on X through x1 - x2 only, and not linearly
#' set.seed(1)
#' n <- 500
#' X <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
#' y <- (X[, "x1"] - X[, "x2"])^2 + rnorm(n, sd = 0.2)
#' M <- vecMfcn(X, y, theta = 1 / 4, theta_y = 1 / var(y))
#' directions(M)
#' directions(vecMfmn(X, drop(scale(y)), theta = 1 / 4))
#'
#' # The same double as the two stages
#' identical(M, IplusMnorm(X, Afc(X, y, 1 / 4, 1 / var(y)), 1 / 4))
#'
#' # 14 tasks on two background R sessions; the same double on any plan
#' \donttest{
#' oplan <- future::plan(future::multisession, workers = 2)
#' M7 <- vecMfcn(X, y, theta = 1 / 4, theta_y = 1 / var(y), blocks = 7)
#' future::plan(oplan)
#' identical(M7, vecMfcn(X, y, theta = 1 / 4, theta_y = 1 / var(y), blocks = 7))
#' max(abs(M7 - M)) / max(abs(M))
#' }
#' @name composites
NULL

#' @rdname composites
#' @export
vecMfmn <- function(X, y, theta, blocks = 1) {
  X <- check_points(X)
  y <- check_values(y, nrow(X))
  theta <- check_number(theta, "theta")
  composite("vecMfmn", X, y, theta, NULL, check_blocks(blocks, nrow(X)))
}

#' @rdname composites
#' @export
vecMfcn <- function(X, y, theta, theta_y, blocks = 1) {
  X <- check_points(X)
  y <- check_values(y, nrow(X))
  theta <- check_number(theta, "theta")
  theta_y <- check_number(theta_y, "theta_y")
  composite("vecMfcn", X, y, theta, theta_y, check_blocks(blocks, nrow(X)))
}

# A composite on checked arguments, its rows cut into `blocks` blocks: one
# compiled call for 1, else the split into tasks, with a progress step per
# task unless progress is FALSE (a caller that reports its own steps).
composite <- function(routine, X, y, theta, theta_y, blocks, progress = TRUE) {
  if (blocks == 1L) composite_call(routine, X, y, theta, theta_y, result_matrix(X))
  else blocked_composite(routine, X, y, theta, theta_y, blocks, progress)
}

