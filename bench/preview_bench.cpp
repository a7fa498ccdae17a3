// What `bayercam serve` spends on one preview frame: the histograms, the
// JPEG and the message around them, built once per frame however many
// viewers there are; and the live view's message. Measured on the chart demosaiced as the driver
// delivers it, at every format.
#include "bench/bench_support.h"
#include "driver/pipeline/demosaic_standard.h"
#include "tools/bayercam/preview.h"

namespace {

host::LiveFrame ChartRgb(bench::Format f)
{
    host::LiveFrame frame;
    frame.width = f.w;
    frame.height = f.h;
    frame.sequence = 1;
    frame.data.resize(3 * f.Pixels());
    DemosaicStandardUpright(f.w, f.h, frame.data.data(), bench::ChartFrame(f).data());
    return frame;
}

void Register()
{
    for (bench::Format f : bench::kFormats) {
        benchmark::RegisterBenchmark(("preview/Message/" + f.Name()).c_str(), [f](benchmark::State& state) {
            const host::LiveFrame frame = ChartRgb(f);
            const host::LiveStatus status;
            size_t bytes = 0;
            for (auto _ : state) {
                std::string message = tools::PreviewJson(frame, status);
                bytes = message.size();
                benchmark::DoNotOptimize(message.data());
            }
            state.counters["message_kB"] = double(bytes) / 1000;
        })->Unit(benchmark::kMillisecond);
        // The live view's message: figures and JPEG, for a page that shows
        // the picture at the frame's width and at half of it.
        for (uint32_t shown : {f.w, f.w / 2}) {
            const std::string name = "preview/Live/" + f.Name() + "/shown" + std::to_string(shown);
            benchmark::RegisterBenchmark(name.c_str(), [f, shown](benchmark::State& state) {
                const host::LiveFrame frame = ChartRgb(f);
                const host::LiveStatus status;
                const uint32_t scale = tools::PreviewScale(f.w, shown);
                size_t bytes = 0;
                for (auto _ : state) {
                    tools::LivePreview preview = tools::MakeLivePreview(frame, status, scale);
                    bytes = preview.meta.size() + preview.jpeg.size();
                    benchmark::DoNotOptimize(preview.jpeg.data());
                }
                state.counters["message_kB"] = double(bytes) / 1000;
            })->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("preview/Histograms/" + f.Name()).c_str(), [f](benchmark::State& state) {
            const host::LiveFrame frame = ChartRgb(f);
            for (auto _ : state) benchmark::DoNotOptimize(tools::AnalyseFrame(frame.data, f.w));
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("preview/Jpeg/" + f.Name()).c_str(), [f](benchmark::State& state) {
            const host::LiveFrame frame = ChartRgb(f);
            for (auto _ : state) benchmark::DoNotOptimize(tools::EncodeJpeg(frame.data, f.w, f.h, 80));
        })->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
