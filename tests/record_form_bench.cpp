// Google Benchmark's own JSON for what a record of scripts/run holds: a time the benchmark sets
// itself (as a GPU event time is), one iteration per repetition, three repetitions with their
// aggregates, bytes per second, counters that change between repetitions and a label they share.
// tests/results_test.py sets a record's form against the file this writes, key by key.
#include <benchmark/benchmark.h>

namespace {

void measurement(benchmark::State& state)
{
    static int repetition = 0;
    ++repetition;
    for (auto _ : state) {
        state.SetIterationTime(0.001 * repetition * repetition);  // 1, 4 and 9 ms
    }
    state.SetBytesProcessed(state.iterations() * 8388608);
    state.counters["data_size"] = 1048576.0 * repetition;
    state.counters["block_size"] = 256;
    state.SetLabel("1048576 elements, block 256");
}

}  // namespace

BENCHMARK(measurement)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kNanosecond);
BENCHMARK_MAIN();
