// The host-race build: ThreadSanitizer names the kernel line of each kind of race between a
// kernel's threads, in either thread order, and lets the same kernels through once fixed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/control.h"
#include "support.h"

// The first report ends the process, so that a death test sees it.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

namespace {

// What a kernel below does right; each kernel leaves out what its argument says.
struct fixes {
    bool barrier_after_fill = true;
    bool barrier_in_loop = true;
    bool atomic_add = true;
    bool barrier_between = true;
};

// Sums each block's entries into *out, as gputune's kernel does: a tree reduction per block
// and one addition per block.
__global__ void block_sums(const float* in, float* out, fixes f)
{
    __shared__ float cache[64];
    cache[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
    if (f.barrier_after_fill) {
        __syncthreads();
    }
    for (unsigned int s = blockDim.x / 2; s != 0; s /= 2) {
        if (threadIdx.x < s) {
            cache[threadIdx.x] += cache[threadIdx.x + s];
        }
        if (f.barrier_in_loop) {
            __syncthreads();
        }
    }
    if (threadIdx.x == 0) {
        f.atomic_add ? static_cast<void>(atomicAdd(out, cache[0])) : static_cast<void>(*out += cache[0]);
    }
}

// Every thread of every block adds one into *out, as vecmat's kernel adds its product.
__global__ void count_into_out(const float*, float* out, fixes f)
{
    f.atomic_add ? static_cast<void>(atomicAdd(out, 1.0f)) : static_cast<void>(*out += 1.0f);
}

// Every thread takes its neighbour's entry in place, which it must read before the neighbour
// overwrites it.
__global__ void rotate(const float*, float* out, fixes f)
{
    __shared__ float values[64];
    values[threadIdx.x] = static_cast<float>(threadIdx.x);
    __syncthreads();
    const float next = values[(threadIdx.x + 1) % blockDim.x];
    if (f.barrier_between) {
        __syncthreads();
    }
    values[threadIdx.x] = next;
    __syncthreads();
    out[threadIdx.x] = values[threadIdx.x];
}

using kernel_fn = void (*)(const float*, float*, fixes);

// Runs `kernel` on blocks of 64 threads over ones, with the output zeroed, and returns the output.
std::vector<float> run(kernel_fn kernel, int blocks, fixes f)
{
    const std::vector<float> ones(static_cast<std::size_t>(blocks) * 64, 1.0f);
    gpu::device_array<float> in(ones.size());
    gpu::device_array<float> out(64);
    GPU_CHECK(cudaMemcpy(in.get(), ones.data(), ones.size() * sizeof(float), cudaMemcpyHostToDevice));
    GPU_CHECK(cudaMemset(out.get(), 0, 64 * sizeof(float)));
    GPU_CHECK(gpu::launch(kernel, dim3(blocks), dim3(64), in.get(), out.get(), f));
    std::vector<float> host(64);
    GPU_CHECK(cudaMemcpy(host.data(), out.get(), 64 * sizeof(float), cudaMemcpyDeviceToHost));
    return host;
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

const host_layer::thread_order orders[] = {host_layer::thread_order::ascending,
                                           host_layer::thread_order::descending};

TEST_F(LayerRace, EachRaceIsReportedAtItsKernelLineInEitherOrder)
{
    struct fault {
        const char* kernel_name;
        kernel_fn kernel;
        int blocks;
        fixes f;
    } const faults[] = {
        {"block_sums", block_sums, 1, {false, true, true, true}},  // no barrier between write and read
        {"block_sums", block_sums, 1, {true, false, true, true}},  // a reduction step without one
        {"block_sums", block_sums, 4, {true, true, false, true}},  // block sums added without an atomic
        {"count_into_out", count_into_out, 1, {true, true, false, true}},  // threads of one block
        {"rotate", rotate, 1, {true, true, true, false}},  // an entry read as its owner writes it
    };
    for (auto order : orders) {
        host_layer::set_thread_order(order);
        for (const fault& x : faults) {
            EXPECT_DEATH(run(x.kernel, x.blocks, x.f), std::string("ThreadSanitizer: data race.*#0 [^\n]*") +
                                                           x.kernel_name +
                                                           "[^\n]*layer_race_test\\.cpp:[0-9]+")
                << x.kernel_name << ", " << x.blocks << " block(s)";
        }
    }
}

TEST_F(LayerRace, TheSameKernelsFixedPassInEitherOrder)
{
    for (auto order : orders) {
        host_layer::set_thread_order(order);
        EXPECT_EQ(run(block_sums, 4, {})[0], 256.0f);
        EXPECT_EQ(run(count_into_out, 3, {})[0], 192.0f);
        const std::vector<float> rotated = run(rotate, 1, {});
        for (unsigned int k = 0; k < 64; ++k) {
            EXPECT_EQ(rotated[k], static_cast<float>((k + 1) % 64));
        }
    }
}

}  // namespace
