#' quorvale: Gaussian kernel matrices and their reduction to directions
#'
#' For n points \eqn{x_i}{x_i} in d coordinates (the rows of a matrix `X`),
#' each carrying a value \eqn{y_i}{y_i}, the package builds Gaussian kernel
#' matrices over the points and reduces a kernel matrix \eqn{A}{A} to the
#' symmetric d x d matrix
#' \deqn{M = \frac{1}{n^2} \sum_{i,j} A_{ij} \left[\left((\theta+1) x_i - \theta x_j\right) \left((\theta+1) x_j - \theta x_i\right)^T + \theta I\right].}{M = (1 / n^2) sum_ij A[i, j] [((theta+1) x_i - theta x_j) ((theta+1) x_j - theta x_i)' + theta I].}
#' When y depends on `X` only through a few linear combinations
#' \eqn{\beta^T x}{beta'x}, even non-linearly (where least squares sees
#' nothing), the leading eigenvectors of \eqn{M}{M} point along those
#' directions.
#'
#' @section The functions:
#' \describe{
#'   \item{[Afm()], [Afc()]}{the n x n kernel matrices, with the values as
#'     weights or as one more coordinate; n <= 46340.}
#'   \item{[Mnorm()], [IplusMnorm()]}{the reduction of a kernel matrix to
#'     the d x d matrix, without and with the identity term.}
#'   \item{[vecMfmn()], [vecMfcn()]}{both stages in one call, never holding
#'     the n x n matrix: \eqn{O(n d)}{O(n d)} memory and any n. The usual
#'     entry point.}
#'   \item{[directions()]}{the leading eigenvectors and the eigenvalues of
#'     the d x d matrix, named after the coordinates.}
#' }
#'
#' @section A first session:
#' [sdr()] does the whole analysis from a data frame: missing values,
#' factors, centring and whitening, the matrix, the number of directions
#' and the directions on the original scale of the predictors:
#' \preformatted{
#' fit <- sdr(y ~ ., data = d)
#' fit; summary(fit); plot(fit)
#' predict(fit, newdata)
#' }
#' To call the low-level functions directly, centre and whiten the
#' coordinates first (scaling alone is not enough when they are correlated:
#' the leading direction then follows their largest principal component).
#' The script `demo.R` in the package's `examples` folder
#' (`system.file("examples", "demo.R", package = "quorvale")`) recovers the
#' direction of a simulated single-index model with correlated predictors,
#' draws the fit, and fits the `airquality` data.
#'
#' @section Long calls:
#' Every function can be interrupted (Ctrl-C, or a limit set with
#' [setTimeLimit()]): the compiled code checks for an interrupt every few
#' milliseconds, ends within a fraction of a second, and releases the memory
#' it took, so the session goes on as before. The routines keep no state:
#' the same arguments give the same doubles in every call, in every process
#' and in forked workers such as those of [parallel::mclapply()].
#'
#' @section Calling convention:
#' The compiled routines are called through `.C` and found by their symbol
#' names; the R functions check their arguments, so that the routines always
#' receive vectors of the right types and lengths. The routines themselves
#' check only the sizes: a negative n or d, or one whose n x d, d x d or
#' n x n array could not be an R vector, makes them return without writing
#' anything. Values are not screened: non-finite numbers go through the
#' arithmetic as IEEE says. Their C declarations, with the formulas in the
#' order of operations they compute, are in the header `quorvale.h` in the
#' package's `include` folder.
#'
#' @importFrom stats coef fitted formula model.frame model.matrix na.omit nobs predict
#'   residuals update
"_PACKAGE"
