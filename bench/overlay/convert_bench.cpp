// Throughput of the buffer copy and the three word-at-a-time conversions, each beside memcpy
// of the same length in the same run, on one overlay buffer of a full-HD and of a 4K strip
// (1920x96 and 3840x192 pixels of ARGB32), for every implementation of the conversions that
// this processor runs. Prints the ratio of each to memcpy at the end.
#include "backend.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace
{

const int SIZES[][2] = {{1920, 96}, {3840, 192}};

struct Buffers {
    explicit Buffers(size_t length)
        : source(static_cast<unsigned char *>(aligned_alloc(64, length))),
          destination(static_cast<unsigned char *>(aligned_alloc(64, length)))
    {
        for (size_t i = 0; i < length; i++)
            source[i] = static_cast<unsigned char>(i * 7 + 3);
        memset(destination, 0, length);
    }
    ~Buffers()
    {
        free(source);
        free(destination);
    }
    unsigned char *source;
    unsigned char *destination;
};

size_t length_of(const benchmark::State &state)
{
    return static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1)) * 4;
}

void BM_memcpy(benchmark::State &state)
{
    size_t length = length_of(state);
    Buffers b(length);
    for (auto _ : state) {
        memcpy(b.destination, b.source, length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(length));
}

void BM_convert(benchmark::State &state, qvoverlay_convert_func convert)
{
    size_t length = length_of(state);
    Buffers b(length);
    for (auto _ : state) {
        convert(b.source, b.destination, static_cast<int>(length));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(length));
}

// The backend's path without conversion: a finished ARGB32 drawing moved into the mapping.
void BM_copy(benchmark::State &state)
{
    size_t length = length_of(state);
    Buffers b(length);
    overlay_context ctx{};
    ctx.colorspace = QVOVERLAY_COLORSPACE_ARGB32;
    ctx.width = static_cast<int32_t>(state.range(0));
    ctx.height = static_cast<int32_t>(state.range(1));
    ctx.buffer_length = static_cast<int32_t>(length);
    ctx.mapping = b.destination;
    backend_state backend{};
    ctx.backend = &backend;
    for (auto _ : state) {
        state.PauseTiming();
        qvoverlay_backend_pre_render(&ctx, nullptr, 1.0);
        state.ResumeTiming();
        qvoverlay_backend_post_render(&ctx, ctx.mapping);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(length));
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (const auto &s : SIZES)
        b->Args({s[0], s[1]});
}

BENCHMARK(BM_memcpy)->Apply(sizes);
BENCHMARK(BM_copy)->Apply(sizes);

// Every implementation this processor runs, the one in use first.
void register_conversions()
{
    size_t count = 0;
    const overlay_convert_path *paths = overlay_convert_paths(&count);
    for (size_t i = 0; i < count; i++) {
        const overlay_convert_path &p = paths[i];
        const struct {
            const char *name;
            qvoverlay_convert_func convert;
        } routines[] = {{"swap_bytes", p.swap_bytes},
                        {"reverse_nibbles", p.reverse_nibbles},
                        {"reverse_bits", p.reverse_bits}};
        for (const auto &r : routines) {
            std::string name = std::string("BM_") + r.name + "[" + p.name + "]";
            benchmark::RegisterBenchmark(name.c_str(), BM_convert, r.convert)->Apply(sizes);
        }
    }
}

// Keeps every run's bytes per second so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates_[run.benchmark_name()] = it->second.value;
        }
    }

    void PrintRatios() const
    {
        printf("\n%-70s %10s %8s\n", "routine", "GiB/s", "x memcpy");
        for (const auto &s : SIZES) {
            std::string suffix = "/" + std::to_string(s[0]) + "/" + std::to_string(s[1]);
            auto base = rates_.find("BM_memcpy" + suffix);
            if (base == rates_.end())
                continue;
            for (const auto &entry : rates_) {
                const std::string &name = entry.first;
                if (name.size() < suffix.size() ||
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                printf("%-70s %10.2f %8.2f\n", name.c_str(), entry.second / (1 << 30),
                       entry.second / base->second);
            }
        }
    }

  private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    register_conversions();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
