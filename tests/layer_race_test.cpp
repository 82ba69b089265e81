// The host-race build: ThreadSanitizer names the kernel line of each kind of race between a
// kernel's threads, in either thread order, and lets the same kernels through once fixed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

// The first report ends the process, so that a death test sees it.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

namespace {

// What a kernel below leaves out: its last argument holds these bits.
enum : int { no_barrier_after_fill = 1, no_barrier_in_loop = 2, no_atomic = 4, no_barrier_between = 8 };

// gputune's kernel in small: a tree reduction per block, one addition of its sum per block.
__global__ void block_sums(float* in, float*, float* out, int faults)
{
    __shared__ float cache[64];
    cache[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
    if (!(faults & no_barrier_after_fill))
        __syncthreads();
    for (unsigned int s = blockDim.x / 2; s != 0; s /= 2) {
        if (threadIdx.x < s)
            cache[threadIdx.x] += cache[threadIdx.x + s];
        if (!(faults & no_barrier_in_loop))
            __syncthreads();
    }
    if (threadIdx.x == 0)
        (faults & no_atomic) != 0 ? void(*out += cache[0]) : void(atomicAdd(out, cache[0]));
}

// vecmat's kernel in small: every thread adds into one place.
__global__ void count_into_out(float*, float*, float* out, int faults)
{
    (faults & no_atomic) != 0 ? void(*out += 1.0f) : void(atomicAdd(out, 1.0f));
}

// Every thread takes its neighbour's entry in place, which it must read before the neighbour
// writes it, and counts into *out an entry that did not come round.
__global__ void rotate(float*, float*, float* out, int faults)
{
    __shared__ float values[64];
    values[threadIdx.x] = static_cast<float>(threadIdx.x);
    __syncthreads();
    const float next = values[(threadIdx.x + 1) % blockDim.x];
    if (!(faults & no_barrier_between))
        __syncthreads();
    values[threadIdx.x] = next;
    __syncthreads();
    if (values[threadIdx.x] != static_cast<float>((threadIdx.x + 1) % blockDim.x))
        atomicAdd(out, 1.0f);
}

// Runs `kernel` on blocks of 64 threads over ones and returns what it left in *out.
float run(decltype(&block_sums) kernel, int blocks, int faults)
{
    const std::vector<float> ones(static_cast<std::size_t>(blocks) * 64, 1.0f);
    return testing_support::launch_dot(kernel, ones, ones, faults, blocks, 64);
}

// The kernels run on worker threads: a death test's child must start afresh.
class LayerRace : public testing_support::layer_test {
  protected:
    void SetUp() override
    {
        testing::FLAGS_gtest_death_test_style = "threadsafe";
        layer_test::SetUp();
        host_layer::set_workers(2);  // blocks on different workers share nothing
    }
};

TEST_F(LayerRace, EachRaceIsReportedAtItsKernelLineInEitherOrderAndTheKernelFixedPasses)
{
    const struct {
        const char* name;
        decltype(&block_sums) kernel;
        int blocks;
        int faults;
        float fixed;  // what the kernel without the fault leaves in *out
    } cases[] = {
        {"block_sums", block_sums, 1, no_barrier_after_fill, 64.0f},  // entries read before the barrier
        {"block_sums", block_sums, 1, no_barrier_in_loop, 64.0f},     // a reduction step without one
        {"block_sums", block_sums, 4, no_atomic, 256.0f},             // block sums added without an atomic
        {"count_into_out", count_into_out, 1, no_atomic, 64.0f},      // threads of one block likewise
        {"rotate", rotate, 1, no_barrier_between, 0.0f},              // an entry read as its owner writes it
    };
    for (auto order : {host_layer::thread_order::ascending, host_layer::thread_order::descending}) {
        host_layer::set_thread_order(order);
        for (const auto& c : cases) {
            EXPECT_DEATH(run(c.kernel, c.blocks, c.faults),
                         std::string("ThreadSanitizer: data race.*#0 [^\n]*") + c.name +
                             "[^\n]*layer_race_test\\.cpp:[0-9]+")
                << c.name << ", faults " << c.faults;
            EXPECT_EQ(run(c.kernel, c.blocks, 0), c.fixed) << c.name << ", faults " << c.faults << " mended";
        }
    }
}

}  // namespace
