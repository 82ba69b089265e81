// Memory, copies, events, atomics, error strings and the test controls of the host execution
// layer.
//
// Device and page-locked memory are host memory that the layer tracks, so that a call naming
// memory outside a live allocation fails as the runtime does instead of touching it. Device
// memory is guarded besides (guarded_memory.h): the layer opens it only for its own work.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <unordered_map>

#include "control.h"
#include "guarded_memory.h"
#include "state.h"

// Each event remembers when cudaEventRecord last stamped it; `recorded` stays false until that
// first record, and cudaEventElapsedTime turns away any event that was never recorded. Recording
// again overwrites the time.
struct CUevent_st {
    std::chrono::steady_clock::time_point recorded_at{};
    bool recorded = false;
};

namespace host_layer {
namespace {

// One tracked allocation, keyed by its start address in layer_state::regions: its size, and
// whether it came from guarded_allocate (device) or from aligned operator new (page-locked host).
struct region {
    std::size_t bytes;
    bool device;
};

// An injected failure: the nth call of an operation, counted from 1 since the last reset, returns
// `error` instead of doing its work.
struct fault {
    int nth;
    cudaError_t error;
};

// All the layer's bookkeeping in one object. reset() clears everything but `regions` and `events`,
// so live allocations and events outlive a reset and stay counted.
struct layer_state {
    std::map<std::uintptr_t, region> regions;  // by start address
    std::set<cudaEvent_t> events;
    std::vector<traced_call> calls;
    bool tracing = false;
    std::unordered_map<std::string, int> call_counts;
    std::unordered_multimap<std::string, fault> faults;
    std::deque<float> scripted_times;
    thread_order order = thread_order::ascending;
    unsigned int workers = 0;
};

// A function-local static, built on first use, so any runtime call made during static
// initialization elsewhere still finds it constructed.
layer_state& state()
{
    static layer_state s;
    return s;
}

// The tracked region that holds `p`, or null.
const std::pair<const std::uintptr_t, region>* find_region(const void* p)
{
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    auto& regions = state().regions;
    // upper_bound gives the first region that starts after `address`, so the region before it is
    // the only one that can hold it. Example: a region at 0x1000 of 0x100 bytes holds 0x1080
    // (offset 0x80), but not 0x1100 (offset 0x100 is not below 0x100).
    auto it = regions.upper_bound(address);
    if (it == regions.begin()) {
        return nullptr;
    }
    --it;
    return address - it->first < it->second.bytes ? &*it : nullptr;
}

// Whether [p, p + bytes) ends inside the region that starts at `start`.
bool within(const void* p, std::size_t bytes, const std::pair<const std::uintptr_t, region>& r)
{
    // find_region guarantees that offset is below the region's size, so the subtraction below
    // cannot wrap. Comparing against the bytes that remain, rather than computing p + bytes,
    // cannot overflow for a huge count. Example: with 256 bytes and offset 200, at most 56 bytes
    // fit.
    const auto offset = reinterpret_cast<std::uintptr_t>(p) - r.first;
    return bytes <= r.second.bytes - offset;
}

// The whole range must lie in one live device allocation; a range that runs on into an adjacent
// allocation fails.
bool device_range(const void* p, std::size_t bytes)
{
    const auto* r = find_region(p);
    return r != nullptr && r->second.device && within(p, bytes, *r);
}

// Host memory that the layer does not track (pageable memory) cannot be checked beyond null
// and staying clear of device pages.
bool host_range(const void* p, std::size_t bytes)
{
    const auto* r = find_region(p);
    if (r == nullptr) {
        // Untracked memory passes unless it is null or overlaps guarded device pages.
        return p != nullptr && !touches_device_pages(p, bytes);
    }
    // A pointer into a device allocation is never valid as host memory, and neither is one into
    // page-locked memory that runs past its end.
    return !r->second.device && within(p, bytes, *r);
}

// Under unified addressing a pointer says itself where it points: into a live device
// allocation, or to host memory.
bool device_pointer(const void* p)
{
    // Used only for cudaMemcpyDefault, where the kind of each side is worked out from the pointer.
    const auto* r = find_region(p);
    return r != nullptr && r->second.device;
}

// *ptr is nulled first, so every failure leaves it null. A zero-byte request succeeds with a null
// pointer and tracks no region. Device memory comes from guarded_allocate; page-locked memory is
// 256-byte aligned.
cudaError_t allocate(void** ptr, std::size_t bytes, bool device)
{
    if (ptr == nullptr) {
        return cudaErrorInvalidValue;
    }
    *ptr = nullptr;
    if (bytes == 0) {
        return cudaSuccess;
    }
    void* memory =
        device ? guarded_allocate(bytes) : ::operator new (bytes, std::align_val_t{256}, std::nothrow);
    if (memory == nullptr) {
        return cudaErrorMemoryAllocation;
    }
    state().regions.emplace(reinterpret_cast<std::uintptr_t>(memory), region{bytes, device});
    *ptr = memory;
    return cudaSuccess;
}

cudaError_t release(void* ptr, bool device)
{
    if (ptr == nullptr) {
        return cudaSuccess;
    }
    auto& regions = state().regions;
    const auto it = regions.find(reinterpret_cast<std::uintptr_t>(ptr));
    // Only the exact start of a live allocation of the matching kind can be freed. An interior
    // pointer, a double free, or a host block passed to cudaFree gives cudaErrorInvalidValue and
    // frees nothing.
    if (it == regions.end() || it->second.device != device) {
        return cudaErrorInvalidValue;
    }
    regions.erase(it);
    // The host branch deletes with the same alignment it allocated with, as aligned operator new
    // requires.
    if (device) {
        guarded_release(ptr);
    } else {
        ::operator delete (ptr, std::align_val_t{256});
    }
    return cudaSuccess;
}

// The handle is looked up in the set and never dereferenced, so a destroyed or foreign handle is
// rejected safely.
bool live_event(cudaEvent_t event) { return event != nullptr && state().events.count(event) != 0; }

}  // namespace

namespace detail {

// Counts every call of the operation, whether or not tracing is on. If several faults name the
// same nth call, the last one in the multimap's range wins. The injected status is written before
// the trace entry is pushed, so an injected failure is traced even though the caller then returns
// without calling leave().
cudaError_t enter(traced_call call, std::size_t& slot)
{
    auto& s = state();
    const int count = ++s.call_counts[call.operation];
    const auto [first, last] = s.faults.equal_range(call.operation);
    for (auto it = first; it != last; ++it) {
        if (it->second.nth == count) {
            call.status = it->second.error;
        }
    }
    // The slot is the index the entry takes when traced. When tracing is off nothing is pushed,
    // and leave() and record_target both check tracing and bounds before writing.
    slot = s.calls.size();
    if (s.tracing) {
        s.calls.push_back(call);
    }
    return call.status;
}

cudaError_t leave(std::size_t slot, cudaError_t status)
{
    auto& s = state();
    if (s.tracing && slot < s.calls.size()) {
        s.calls[slot].status = status;
    }
    return status;
}

}  // namespace detail

namespace {

// Records what a call created in its trace entry.
void record_target(std::size_t slot, const void* created)
{
    if (state().tracing && slot < state().calls.size()) {
        state().calls[slot].target = created;
    }
}

// Allocates for a call that enter() accepted, and traces the new pointer.
cudaError_t allocate_traced(std::size_t slot, void** ptr, std::size_t bytes, bool device)
{
    // Only a successful allocation records its pointer as the call's target. Every outcome,
    // failure included, passes through leave() so the trace holds the final status.
    const cudaError_t status = allocate(ptr, bytes, device);
    if (status == cudaSuccess) {
        record_target(slot, *ptr);
    }
    return detail::leave(slot, status);
}

}  // namespace

// Regions and events are left alone, so live_device_allocations and live_events still report
// anything a test leaked.
void reset()
{
    auto& s = state();
    s.calls.clear();
    s.tracing = false;
    s.call_counts.clear();
    s.faults.clear();
    s.scripted_times.clear();
    s.order = thread_order::ascending;
    s.workers = 0;
}

void set_thread_order(thread_order order) { state().order = order; }
thread_order current_thread_order() { return state().order; }
void set_workers(unsigned int workers) { state().workers = workers; }
unsigned int workers() { return state().workers; }
void set_tracing(bool on) { state().tracing = on; }
const std::vector<traced_call>& trace() { return state().calls; }

// `nth` is matched against the counter that enter() keeps since the last reset, and calls already
// made count. Example: after two cudaMalloc calls, fail_call("cudaMalloc", 3, e) fails the next
// one.
void fail_call(const std::string& operation, int nth, cudaError_t error)
{
    state().faults.emplace(operation, fault{nth, error});
}

// Replaces any scripted times not yet consumed.
void script_elapsed_times(std::vector<float> times_ms)
{
    state().scripted_times.assign(times_ms.begin(), times_ms.end());
}

std::size_t live_device_allocations()
{
    std::size_t n = 0;
    for (const auto& entry : state().regions) {
        n += entry.second.device ? 1 : 0;
    }
    return n;
}

// Every region is either device or host, so the host count is the total minus the device count.
std::size_t live_host_allocations() { return state().regions.size() - live_device_allocations(); }
std::size_t live_events() { return state().events.size(); }

}  // namespace host_layer

using host_layer::traced_call;
using host_layer::detail::enter;
using host_layer::detail::leave;
using host_layer::detail::stream_order;

cudaError_t cudaMalloc(void** ptr, std::size_t bytes)
{
    const stream_order in_stream;
    std::size_t slot;
    // A nonzero injected status is returned at once, without allocating; allocate_traced then
    // handles a null `ptr` and zero bytes.
    if (const cudaError_t injected = enter({"cudaMalloc", nullptr, nullptr, bytes}, slot)) {
        return injected;
    }
    return host_layer::allocate_traced(slot, ptr, bytes, true);
}

cudaError_t cudaFree(void* ptr)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaFree", ptr}, slot)) {
        return injected;
    }
    return leave(slot, host_layer::release(ptr, true));
}

// The typed cudaMallocHost of the runtime's header comes here, with flags 0 (default memory).
cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned int flags)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected =
            enter({"cudaHostAlloc", nullptr, nullptr, bytes, static_cast<int>(flags)}, slot)) {
        return injected;
    }
    return host_layer::allocate_traced(slot, ptr, bytes, false);
}

cudaError_t cudaFreeHost(void* ptr)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaFreeHost", ptr}, slot)) {
        return injected;
    }
    return leave(slot, host_layer::release(ptr, false));
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaMemcpy", dst, src, bytes, kind}, slot)) {
        return injected;
    }
    bool dst_device = false;
    bool src_device = false;
    switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_device = true; break;
    case cudaMemcpyDeviceToHost: src_device = true; break;
    case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
    // Each side is classified independently: a pointer outside every live device allocation is
    // treated as host memory.
    case cudaMemcpyDefault:
        dst_device = host_layer::device_pointer(dst);
        src_device = host_layer::device_pointer(src);
        break;
    default: return leave(slot, cudaErrorInvalidMemcpyDirection);
    }
    const auto in_range = [bytes](const void* p, bool device) {
        return device ? host_layer::device_range(p, bytes) : host_layer::host_range(p, bytes);
    };
    const bool valid = in_range(dst, dst_device) && in_range(src, src_device);
    // A zero-byte copy succeeds even when the pointers fail the range checks. An invalid
    // direction, though, has already been rejected above.
    if (bytes == 0) {
        return cudaSuccess;
    }
    if (!valid) {
        return leave(slot, cudaErrorInvalidValue);
    }
    // Source first: when both lie in one buffer, the destination's access is the one that holds.
    const host_layer::device_buffer_access source(src_device ? src : nullptr, false);
    const host_layer::device_buffer_access destination(dst_device ? dst : nullptr, true);
    // memmove rather than memcpy, because a device-to-device copy within one allocation may
    // overlap.
    std::memmove(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaMemset", ptr, nullptr, bytes, value}, slot)) {
        return injected;
    }
    // As with copies, a zero-byte set succeeds before any check, even with a null pointer. Only
    // device memory can be set.
    if (bytes == 0) {
        return cudaSuccess;
    }
    if (!host_layer::device_range(ptr, bytes)) {
        return leave(slot, cudaErrorInvalidValue);
    }
    const host_layer::device_buffer_access buffer(ptr, true);
    std::memset(ptr, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaEventCreate"}, slot)) {
        return injected;
    }
    if (event == nullptr) {
        return leave(slot, cudaErrorInvalidValue);
    }
    *event = new CUevent_st;
    // Registering the handle is what makes it live for every other event call.
    host_layer::state().events.insert(*event);
    host_layer::record_target(slot, *event);
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaEventDestroy", event}, slot)) {
        return injected;
    }
    if (!host_layer::live_event(event)) {
        return leave(slot, cudaErrorInvalidResourceHandle);
    }
    // Erased from the set before it is deleted, so no live handle ever refers to freed memory.
    host_layer::state().events.erase(event);
    delete event;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaEventRecord", event, stream}, slot)) {
        return injected;
    }
    // Only the default stream exists here.
    if (!host_layer::live_event(event) || stream != nullptr) {
        return leave(slot, cudaErrorInvalidResourceHandle);
    }
    // Only the default stream is accepted, and every call holds stream_order, so the stamp is
    // taken after all earlier work has finished.
    event->recorded_at = std::chrono::steady_clock::now();
    event->recorded = true;
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaEventSynchronize", event}, slot)) {
        return injected;
    }
    // Work runs to its end when it is issued, so a recorded event has always been reached.
    return leave(slot, host_layer::live_event(event) ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t stop)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaEventElapsedTime", start, stop}, slot)) {
        return injected;
    }
    if (ms == nullptr) {
        return leave(slot, cudaErrorInvalidValue);
    }
    // A scripted time is consumed only after these checks pass, so a rejected call leaves the
    // script untouched.
    if (!host_layer::live_event(start) || !host_layer::live_event(stop) || !start->recorded ||
        !stop->recorded) {
        return leave(slot, cudaErrorInvalidResourceHandle);
    }
    auto& scripted = host_layer::state().scripted_times;
    // Scripted times are used front first, one per successful call, whatever the events hold.
    // Example: after script_elapsed_times({1.5, 2}), the first two calls report 1.5 and 2, and the
    // third measures the real interval.
    if (!scripted.empty()) {
        *ms = scripted.front();
        scripted.pop_front();
    } else {
        *ms = std::chrono::duration<float, std::milli>(stop->recorded_at - start->recorded_at).count();
    }
    return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* func)
{
    const stream_order in_stream;
    std::size_t slot;
    if (const cudaError_t injected = enter({"cudaFuncGetAttributes", func}, slot)) {
        return injected;
    }
    if (attributes == nullptr) {
        return leave(slot, cudaErrorInvalidValue);
    }
    if (func == nullptr) {
        return leave(slot, cudaErrorInvalidDeviceFunction);
    }
    *attributes = cudaFuncAttributes{};
    attributes->maxThreadsPerBlock = 1024;
    return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorUnknown: return "unknown error";
    default: break;
    }
    // A code not listed above gets this string here, but cudaGetErrorName reports it as
    // "cudaErrorUnknown".
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorUnknown: return "cudaErrorUnknown";
    default: break;
    }
    return "cudaErrorUnknown";
}

// Here rather than with the launch (executor.cpp): in the host-race build this file alone is
// instrumented, and so ThreadSanitizer sees the update as atomic.
float atomicAdd(float* address, float value)
{
    // Workers run blocks side by side, so the update is a compare-and-swap loop on the bits.
    auto* bits = reinterpret_cast<std::uint32_t*>(address);
    // The memcpy calls move bits between float and uint32_t without breaking aliasing rules. The
    // ordering is relaxed, since only this word's atomicity is needed.
    std::uint32_t expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        float old;
        std::memcpy(&old, &expected, sizeof old);
        const float updated = old + value;
        std::uint32_t desired;
        std::memcpy(&desired, &updated, sizeof desired);
        // The weak compare-exchange may fail spuriously or because another worker got in first.
        // Either way `expected` is refreshed with the current bits, so the sum is recomputed from
        // the latest value. The value before the add is returned, as atomicAdd does.
        if (__atomic_compare_exchange_n(bits, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            return old;
        }
    }
}
