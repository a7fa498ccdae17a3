// The streaming engine end to end in real time: the simulated camera streams
// 1280 x 1024 frames at 40 frames/s on the real clock, the driver assembles,
// processes and delivers them, and the host keeps five capture requests
// queued (host::Capture), for --frames frames (default 400, 10 s).
//
// Counters, per delivered frame: process_cpu_ms (every thread of the process:
// camera, bus, reader, work item, timer, host), camera_render_ms (the CPU
// time the simulated camera's thread spent rendering during the capture, as
// the camera counts it) and driver_host_cpu_ms (the difference), beside
// camera_render_alone_ms (one frame rendered alone in this thread beforehand,
// times the frames rendered: lower, as the renderer's 5 MB light plane then
// stays in the cache). Also delivered, dropped (the pin's drop count), cancelled,
// camera_frames_skipped, fps (from the presentation times),
// pool_allocations_per_frame (between the first and the last delivered
// frame), pool_allocations_start_stop (the rest of the capture's: start,
// first frame, stop),
// pool_blocks_gained (live pool blocks after the capture minus before) and
// peak_rss_MiB (ru_maxrss of the process: run one preset per process to read
// it for that preset alone).
//
// Names: streaming/<Preset>/frames:<N>. Extra flag: --frames=N.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "host/capture_graph.h"
#include "host/settings_table.h"
#include "platform/standin.h"
#include "sim/camera_model.h"
#include "tests/support/temporary_folder.h"

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;
constexpr int kRenderSamples = 20;

struct Preset {
    const char* name;
    std::vector<std::pair<const char*, uint32_t>> settings;
};

const std::vector<Preset>& Presets()
{
    static const std::vector<Preset> presets = {{"Default", {}}, {"Refined", {{"ClearView", 1}}}};
    return presets;
}

double CpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// CPU seconds the camera spends on one frame, rendered here alone.
double RenderSeconds(const sim::CameraModel& camera)
{
    sim::FrameSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight);
    const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kRenderSamples; ++i) camera.Renderer()->Render(settings, uint64_t(i), frame.data());
    return (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / kRenderSamples;
}

void RunStreaming(benchmark::State& state, const Preset& preset, size_t frames)
{
    for (auto _ : state) {
        const support::TemporaryFolder scratch("bayercam-bench");
        host::StartPlatform({scratch.Path()}, standin::ClockMode::Real);
        sim::CameraModel model;
        std::string error;
        std::unique_ptr<host::Camera> camera = host::Camera::Open(model, standin::UsbBusOptions{}, &error);
        if (!camera) {
            state.SkipWithError(error.c_str());
            break;
        }
        model.Attach(camera->StandInBus());
        const double renderSeconds = RenderSeconds(model);

        host::CaptureOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.count = frames;
        options.onRunning = [&](standin::Stream&) {
            for (auto [name, value] : preset.settings) {
                std::optional<host::SettingInfo> setting = host::FindSetting(name);
                if (!setting || !NT_SUCCESS(camera->SetSetting(setting->id, value)))
                    error = std::string("setting ") + name + " failed";
            }
        };
        uint64_t allocationsAtFirstFrame = 0, allocationsAtLastFrame = 0;
        size_t framesSeen = 0;
        options.onFrame = [&](const host::Frame&) {
            allocationsAtLastFrame = standin::AllocationsMade();
            if (framesSeen++ == 0) allocationsAtFirstFrame = allocationsAtLastFrame;
            return true;
        };
        const size_t blocksBefore = standin::LiveAllocations().size();
        const uint64_t allocationsBefore = standin::AllocationsMade();
        const sim::CameraCounters cameraBefore = model.Counters();
        const double cpuBefore = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto wallBefore = std::chrono::steady_clock::now();
        const host::CaptureResult result = host::Capture(*camera, options);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
        const uint64_t allocations = standin::AllocationsMade() - allocationsBefore;
        const uint64_t steadyAllocations = allocationsAtLastFrame - allocationsAtFirstFrame;
        const double blocksGained = double(standin::LiveAllocations().size()) - double(blocksBefore);
        const sim::CameraCounters cameraAfter = model.Counters();
        model.Detach();
        camera.reset();
        state.SetIterationTime(wall);
        if (!result.ok || !error.empty() || result.delivered == 0) {
            state.SkipWithError((error.empty() ? result.error : error).c_str());
            break;
        }
        const double delivered = double(result.delivered);
        const double rendered = double(cameraAfter.framesStarted - cameraBefore.framesStarted);
        const double renderCpu = double(cameraAfter.renderCpuNanoseconds - cameraBefore.renderCpuNanoseconds) * 1e-9;
        state.counters["process_cpu_ms"] = cpu * 1e3 / delivered;
        state.counters["camera_render_ms"] = renderCpu * 1e3 / delivered;
        state.counters["camera_render_alone_ms"] = renderSeconds * rendered * 1e3 / delivered;
        state.counters["driver_host_cpu_ms"] = (cpu - renderCpu) * 1e3 / delivered;
        state.counters["delivered"] = delivered;
        state.counters["dropped"] = double(result.dropped);
        state.counters["cancelled"] = double(result.cancelled);
        state.counters["camera_frames_skipped"] = double(cameraAfter.framesSkipped - cameraBefore.framesSkipped);
        state.counters["fps"] = result.fps;
        state.counters["pool_allocations_per_frame"] =
            framesSeen > 1 ? double(steadyAllocations) / double(framesSeen - 1) : 0.0;
        state.counters["pool_allocations_start_stop"] = double(allocations - steadyAllocations);
        state.counters["pool_blocks_gained"] = blocksGained;
        state.counters["peak_rss_MiB"] = PeakRssMiB();
        for (const std::string& v : standin::Violations()) {
            state.SkipWithError(("driver check: " + v).c_str());
            break;
        }
    }
}

// Takes --frames=N out of the arguments.
size_t FramesArgument(int* argc, char** argv)
{
    size_t frames = 400;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--frames=", 9) == 0) {
            frames = std::strtoul(argv[i] + 9, nullptr, 10);
            if (frames == 0) frames = 1;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return frames;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t frames = FramesArgument(&argc, argv);
    for (const Preset& preset : Presets()) {
        const std::string name = std::string("streaming/") + preset.name + "/frames:" + std::to_string(frames);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&preset, frames](benchmark::State& s) { RunStreaming(s, preset, frames); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return bench::RunRegistered(argc, argv);
}
