// Call accounting shared by the parts of the host execution layer, and what they tell
// ThreadSanitizer in the host-race build.
#pragma once

#include <cstddef>

#if defined(HOST_LAYER_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

#include "control.h"

namespace host_layer::detail {

// Counts and traces a call. Returns the injected failure for this call, or cudaSuccess; `slot`
// names the call for leave().
cudaError_t enter(traced_call call, std::size_t& slot);
// Records the call's final status and returns it.
cudaError_t leave(std::size_t slot, cudaError_t status);

// A happens-before edge for ThreadSanitizer from every release of `token` to every later
// acquire of it; outside the host-race build, nothing.
#if defined(HOST_LAYER_THREAD_SANITIZER)
inline void race_release(void* token) { __tsan_release(token); }
inline void race_acquire(void* token) { __tsan_acquire(token); }
#else
inline void race_release(void*) {}
inline void race_acquire(void*) {}
#endif

// The default stream: every runtime call, a launch included, starts from what the calls made
// before it did, from whichever host thread, as work in one stream runs in issue order.
inline char stream_token;
class stream_order {
  public:
    stream_order() { race_acquire(&stream_token); }
    ~stream_order() { race_release(&stream_token); }
    stream_order(const stream_order&) = delete;
    stream_order& operator=(const stream_order&) = delete;
};

}  // namespace host_layer::detail
