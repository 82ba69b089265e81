// Call accounting shared by the parts of the host execution layer, and the order of its calls.
#pragma once

#include <cstddef>

#if defined(HOST_LAYER_THREAD_SANITIZER)
#include <mutex>
#endif

#include "control.h"

namespace host_layer::detail {

// Counts and traces a call. Returns the injected failure for this call, or cudaSuccess; `slot`
// names the call for leave().
cudaError_t enter(traced_call call, std::size_t& slot);
// Records the call's final status and returns it.
cudaError_t leave(std::size_t slot, cudaError_t status);

// Held for the length of a runtime call, a launch included. In the host-race build, the calls
// take turns, as work in the default stream runs in issue order, and so ThreadSanitizer sees each
// start from what the calls before it did, from whichever host thread; elsewhere it is nothing
// (the programs make every call from one thread).
#if defined(HOST_LAYER_THREAD_SANITIZER)
inline std::mutex stream_lock;
class stream_order {
  public:
    stream_order() = default;

  private:
    std::lock_guard<std::mutex> hold_{stream_lock};
};
#else
class stream_order {
  public:
    stream_order() {}  // user-provided, so that an unused one draws no warning
};
#endif

}  // namespace host_layer::detail
