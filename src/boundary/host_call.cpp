#include "host_call.h"

#include <R_ext/RS.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

namespace quorvale {
namespace {

void poll_r(void*) { R_CheckUserInterrupt(); }

struct scratch_call {
    double* block;
    void (*work)(double* scratch, void* context);
    void* context;
};

SEXP run_work(void* data)
{
    const scratch_call* call = static_cast<const scratch_call*>(data);
    call->work(call->block, call->context);
    return R_NilValue;
}

// Runs after the work returns and on R's way out of an abandoned call.
void release_scratch(void* data, Rboolean)
{
    R_chk_free(static_cast<scratch_call*>(data)->block);
}

}  // namespace

interrupt_check host_interrupts() { return interrupt_check{poll_r, nullptr}; }

void run_with_scratch(index_t count, void (*work)(double* scratch, void* context),
                      void* context)
{
    // The continuation token first: if R cannot make it, nothing is held yet.
    SEXP token = PROTECT(R_MakeUnwindCont());
    scratch_call call{
        static_cast<double*>(R_chk_calloc(static_cast<size_t>(count), sizeof(double))),
        work, context};
    R_UnwindProtect(run_work, &call, release_scratch, &call, token);
    UNPROTECT(1);
}

}  // namespace quorvale
