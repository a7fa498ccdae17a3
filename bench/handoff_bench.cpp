// What a frame costs between the driver and the application, outside the
// driver: bayercamsrc's hand-off (the embedding interface's copy of the
// delivered buffer, a GstBuffer, the rows reversed into it) beside the
// tool's `capture -o - --top-down` (the same copy, the rows reversed, the
// write to a pipe's reader, here /dev/null) and a memcpy of the frame (the
// limit). Measured on the chart demosaiced as the driver delivers it, at
// every format.
#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cstring>

#include "bench/bench_support.h"
#include "driver/pipeline/demosaic_standard.h"
#include "host/frame_rows.h"

namespace {

std::vector<uint8_t> ChartRgb(bench::Format f)
{
    std::vector<uint8_t> rgb(3 * f.Pixels());
    DemosaicStandardUpright(f.w, f.h, rgb.data(), bench::ChartFrame(f).data());
    return rgb;
}

void Register()
{
    for (bench::Format f : bench::kFormats) {
        benchmark::RegisterBenchmark(("handoff/Element/" + f.Name()).c_str(), [f](benchmark::State& state) {
            const std::vector<uint8_t> delivered = ChartRgb(f);
            for (auto _ : state) {
                std::vector<uint8_t> queued = delivered;  // the capture buffer goes back to the driver
                GstBuffer* buffer = gst_buffer_new_allocate(nullptr, queued.size(), nullptr);
                GstMapInfo map;
                gst_buffer_map(buffer, &map, GST_MAP_WRITE);
                host::ReverseRows(queued, 3 * size_t(f.w), {map.data, map.size});
                gst_buffer_unmap(buffer, &map);
                benchmark::DoNotOptimize(buffer);
                gst_buffer_unref(buffer);
            }
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("handoff/ToolPipe/" + f.Name()).c_str(), [f](benchmark::State& state) {
            const std::vector<uint8_t> delivered = ChartRgb(f);
            const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
            std::vector<uint8_t> reversed;
            for (auto _ : state) {
                std::vector<uint8_t> queued = delivered;
                reversed.resize(queued.size());
                host::ReverseRows(queued, 3 * size_t(f.w), reversed);
                benchmark::DoNotOptimize(write(sink, reversed.data(), reversed.size()));
            }
            close(sink);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("handoff/Memcpy/" + f.Name()).c_str(), [f](benchmark::State& state) {
            const std::vector<uint8_t> delivered = ChartRgb(f);
            std::vector<uint8_t> copy(delivered.size());
            for (auto _ : state) {
                std::memcpy(copy.data(), delivered.data(), copy.size());
                benchmark::DoNotOptimize(copy.data());
            }
        })->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
