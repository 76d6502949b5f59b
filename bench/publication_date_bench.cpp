// Publication-date normalisation: calls per second on the usual inputs, and inputs from 64 KiB
// to 1 MiB to show that the time grows linearly with the length.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "upstream/publication_date.hpp"

namespace {

const std::vector<std::string>& tableInputs() {
    static const std::vector<std::string> inputs = {"2019",
                                                    "2019.5",
                                                    "2019/5/8",
                                                    " 2019-05-08 10:30 ",
                                                    "2019-5-8abc",
                                                    "1988-06-01",
                                                    "1969-12-31",
                                                    "2019-13",
                                                    "2019-0",
                                                    "2019-02-30",
                                                    "20190508",
                                                    "2019年5月",
                                                    ""};
    return inputs;
}

// One call per iteration, cycling through the usual inputs.
void BM_TableInputs(benchmark::State& state) {
    const auto& inputs = tableInputs();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qimo::validateDateFormat(inputs[i]));
        i = (i + 1) % inputs.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableInputs);

// A date buried in long separator runs: every byte is scanned and collapsed.
void BM_LongSeparators(benchmark::State& state) {
    const auto half = static_cast<std::size_t>(state.range(0)) / 2;
    const std::string input = "2019" + std::string(half, ' ') + "5" + std::string(half, '/') + "8";
    for (auto _ : state) benchmark::DoNotOptimize(qimo::validateDateFormat(input));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LongSeparators)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 1 << 20)
    ->Complexity(benchmark::oN);

// Wide white space at both ends: the trimming walks multi-byte characters.
void BM_LongWideBlanks(benchmark::State& state) {
    std::string blanks;
    while (blanks.size() < static_cast<std::size_t>(state.range(0)) / 2) blanks += "\xE3\x80\x80";
    const std::string input = blanks + "2019-05-08" + blanks;
    for (auto _ : state) benchmark::DoNotOptimize(qimo::validateDateFormat(input));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LongWideBlanks)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 1 << 20)
    ->Complexity(benchmark::oN);

}  // namespace
