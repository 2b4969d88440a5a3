// How a call lives inside R: R's allocator for its scratch, R's check for
// user interrupts (Ctrl-C, a time limit), and the release of the scratch
// when R abandons the call at that check.
//
// R leaves an interrupted call by a long jump, which runs no C++ destructor;
// so the scratch has no owning object on the stack.  It is released by the
// cleanup that R_UnwindProtect runs on the way out, or after the work
// returns.
#ifndef QUORVALE_HOST_CALL_H
#define QUORVALE_HOST_CALL_H

#include "matrices/points.h"
#include "matrices/interrupt_check.h"

namespace quorvale {

// Polls R for an interrupt; does not return when R abandons the call.
interrupt_check host_interrupts();

// Takes count doubles from R_chk_calloc (which does not return when it
// cannot allocate), runs work(scratch, context), and releases the block with
// R_chk_free, whether work returns or R abandons the call inside it.
void run_with_scratch(index_t count, void (*work)(double* scratch, void* context),
                      void* context);

// The same for a callable work(scratch).  The callable and every frame it
// calls must be trivially destructible (they may be left by a long jump).
template <class Work>
void run_with_scratch(index_t count, Work& work)
{
    run_with_scratch(count, [](double* scratch, void* w) { (*static_cast<Work*>(w))(scratch); },
                     &work);
}

}  // namespace quorvale

#endif
