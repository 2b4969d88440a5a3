# The exponent of a Gaussian kernel between two sets of points as one
# matrix product, never an outer() of every pair: with
# left(A) = [A, 1, -|A|^2 / 2] and right(B) = [B, -|B|^2 / 2, 1],
#   left(A) right(B)' = A B' - |a_i|^2 / 2 - |b_j|^2 / 2 = -|a_i - b_j|^2 / 2
# up to a few units of |a|^2 + |b|^2 in rounding (a close pair can get an
# exponent a little above 0, a kernel value within as much of 1).  The
# caller takes the product (the BLAS's, or R's own where the doubles must
# not depend on the BLAS).
exponent_left <- function(A) cbind(A, 1, -rowSums(A^2) / 2)

exponent_right <- function(B) cbind(B, -rowSums(B^2) / 2, 1)
