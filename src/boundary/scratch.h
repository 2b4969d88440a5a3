// Scratch memory from R's allocator, released when the owner goes out of
// scope.  R_chk_calloc does not return when it cannot allocate (R raises its
// own error), so the pointer is never null.
#ifndef QUORVALE_SCRATCH_H
#define QUORVALE_SCRATCH_H

#include <R_ext/RS.h>

#include <cstddef>

namespace quorvale {

class scratch_block {
public:
    explicit scratch_block(std::ptrdiff_t count)
        : data_(static_cast<double*>(R_chk_calloc(static_cast<size_t>(count), sizeof(double))))
    {
    }
    ~scratch_block() { R_chk_free(data_); }
    scratch_block(const scratch_block&) = delete;
    scratch_block& operator=(const scratch_block&) = delete;

    double* data() const { return data_; }

private:
    double* data_;
};

}  // namespace quorvale

#endif
