// The same pictures from three builds of the driver: bayercam.sys loaded
// here, the Linux build of this program's architecture linked into it (i686
// for the x86 image, x86-64 for the x64 one), and the x86-64 Linux build
// through its tool (`bayercam process`, BAYERCAM_X64_TOOL). Each case
// of the settings matrix the picture check of the project uses (every preset,
// four sizes, two frames) is one raw frame through the whole driver, frame
// work item included, under the manual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "driver/camera_interface.h"
#include "host/raw_playback.h"
#include "host/settings_table.h"
#include "sim/camera_model.h"
#include "sim/scene.h"
#include "tests/binary/binary_in_host.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

namespace {

// Each entry is a comma-separated list of name=value items used in two ways: parsed into ids for
// the builds in this process, and passed on as --set arguments to the tool. The items go into a
// shell command unquoted, so they must not contain spaces or shell characters.
const char* const kPresets[] = {"",
                                "VideoModel=2",
                                "VideoModel=3",
                                "VideoModel=4",
                                "BWPreview=1",
                                "BWPreview=1,VideoModel=0",
                                "ClearView=1",
                                "Contrast=32",
                                "Contrast=8,ColorAdjustType=1",
                                "ColorAdjustType=2",
                                "Gamma=24",
                                "Gamma=4",
                                "R_Gain=700,B_Gain=400",
                                "WhiteBalanceRequest=1",
                                "CrossLine=1,CrossMid=1",
                                "CrossLine=1,CrossX=100,CrossY=5000",
                                "ShadingCorrection=1",
                                "VideoModel=2,Gamma=20,Contrast=20,ColorAdjustType=2,ShadingCorrection=1,CrossLine=1,"
                                "CrossX=300,CrossY=200"};
// With the 18 presets and two frames, the four sizes make 144 cases.
const std::pair<uint32_t, uint32_t> kSizes[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};
const uint64_t kFrames[] = {0, 3};

using Settings = std::vector<std::pair<uint32_t, uint32_t>>;

// "R_Gain=700,B_Gain=400" gives two pairs, each the setting's id and its number, in the order
// written. A name the settings table lacks fails the test and is left out, and the rest still
// apply.
Settings ParsePreset(const std::string& preset)
{
    Settings out;
    std::istringstream in(preset);
    for (std::string item; std::getline(in, item, ',');) {
        const size_t eq = item.find('=');
        std::optional<host::SettingInfo> setting = host::FindSetting(item.substr(0, eq));
        EXPECT_TRUE(setting) << item;
        if (setting) out.emplace_back(setting->id, uint32_t(std::stoul(item.substr(eq + 1))));
    }
    return out;
}

// What `bayercam simulate-raw` renders: the chart scene.
std::vector<uint8_t> RawFrame(uint32_t width, uint32_t height, uint64_t frame)
{
    sim::CameraOptions options;
    options.scene = std::make_shared<const sim::Scene>(sim::MakeScene("chart"));
    sim::CameraModel camera(options);
    sim::FrameSettings settings;
    settings.width = width;
    settings.height = height;
    // One byte per pixel: 1280x1024 takes 1,310,720 bytes.
    std::vector<uint8_t> raw(size_t(width) * height);
    camera.Renderer()->Render(settings, frame, raw.data());
    return raw;
}

// One raw frame through the driver whose entry is given, on a fresh state
// as `bayercam process` does: the delivered capture buffer.
enum class Build { Binary, Linked };

// Runs one case from start to end: choose the driver, start the platform on an empty state, open
// the camera, apply the settings, push the raw frame through. A failure is reported and gives an
// empty picture, which the caller must not take for a match.
std::vector<uint8_t> Process(Build build, const std::vector<uint8_t>& raw, uint32_t width, uint32_t height,
                             const Settings& settings)
{
    // A folder for this call alone, so settings the driver stores in one case cannot show up in
    // the next.
    support::TemporaryFolder state("bayercam-picture");
    if (build == Build::Binary) {
        UseBinaryInHost();
    } else {
        // Null arguments select the driver linked into this program. The choice outlasts this
        // call, so it is made anew on each one, before the platform starts.
        host::UseDriver(nullptr, nullptr);
    }
    host::StartPlatform(host::StateFolder{state.Path()}, standin::ClockMode::Manual);
    sim::CameraModel model;
    standin::UsbBusOptions busOptions;
    busOptions.inlineCompletion = true;
    std::string error;
    std::unique_ptr<host::Camera> camera = host::Camera::Open(model, busOptions, &error);
    EXPECT_NE(camera, nullptr) << error;
    if (!camera) return {};
    host::PlaybackOptions options;
    options.width = width;
    options.height = height;
    // The settings are applied once the pin is open, because opening it loads the stored settings
    // and would replace values set earlier. The lambda holds references to camera and settings,
    // both of which outlive the capture.
    options.afterOpen = [&] {
        for (auto [id, value] : settings) EXPECT_EQ(camera->SetSetting(id, value), STATUS_SUCCESS);
    };
    std::vector<uint8_t> picture;
    {
        // The inner block ends the capture before the camera it refers to is released; the picture
        // is copied out first.
        host::ManualCapture capture(*camera, options);
        EXPECT_TRUE(capture.Ok()) << capture.Error();
        std::optional<host::Frame> frame = capture.StepRaw(raw);
        EXPECT_TRUE(frame) << capture.Error();
        if (frame) picture = frame->data;
    }
    camera.reset();
    return picture;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The x86-64 build's picture of the same raw frame, as the pixel rows of the
// BMP its tool writes (bottom-up BGR, as the capture buffer).
std::vector<uint8_t> ProcessWithX64Tool(const std::string& folder, const std::vector<uint8_t>& raw, uint32_t width,
                                        uint32_t height, const std::string& preset)
{
    const std::string rawPath = folder + "/in.raw", picturePath = folder + "/out.bmp";
    // This temporary stream closes at the end of the statement, so the tool started below reads a
    // complete file.
    std::ofstream(rawPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    std::string command = std::string("'") + BAYERCAM_X64_TOOL + "' --state '" + folder + "/state' process '" +
                          rawPath + "' --size " + std::to_string(width) + "x" + std::to_string(height);
    std::istringstream in(preset);
    for (std::string item; std::getline(in, item, ',');) command += " --set " + item;
    command += " -o '" + picturePath + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<uint8_t> bmp = ReadFile(picturePath);
    // The output name is the same for every case. Removing the file keeps a later run that writes
    // nothing from being given this picture.
    std::remove(picturePath.c_str());
    // 54 bytes are the 14-byte BMP file header and the 40-byte info header; anything shorter, a
    // missing file included, counts as no picture.
    if (bmp.size() < 54) return {};
    uint32_t pixels;
    std::memcpy(&pixels, &bmp[10], 4);
    // The header's offset at byte 10 says where the pixels start, and clamping it to the file size
    // turns an offset past the end into an empty result. BMP rows are padded to four bytes, but
    // the widths used here need none: 1280 pixels are 3840 bytes and 800 are 2400, so the rows
    // compare directly with the capture buffer.
    return std::vector<uint8_t>(bmp.begin() + std::min<size_t>(pixels, bmp.size()), bmp.end());
}

const char* const kLinkedBuild = sizeof(void*) == 4 ? "i686" : "x86-64 linked";

class BinaryPictures : public VerifiedTest {};

TEST_F(BinaryPictures, EveryCaseOfTheMatrixIsTheSameFromTheBinaryAndBothLinuxBuilds)
{
    support::TemporaryFolder work("bayercam-pictures");
    const std::string x64Tool = BAYERCAM_X64_TOOL;
    size_t same = 0, total = 0;
    for (auto [width, height] : kSizes) {
        for (uint64_t frame : kFrames) {
            // Rendered once for each size and frame and shared by all presets and builds, so a
            // difference in the pictures cannot come from the input.
            const std::vector<uint8_t> raw = RawFrame(width, height, frame);
            for (const char* preset : kPresets) {
                ++total;
                const Settings settings = ParsePreset(preset);
                const std::vector<uint8_t> binary = Process(Build::Binary, raw, width, height, settings);
                const std::vector<uint8_t> linked = Process(Build::Linked, raw, width, height, settings);
                // Without a tool the linked picture takes its place, which leaves a comparison of
                // two builds.
                const std::vector<uint8_t> x64 =
                    x64Tool.empty() ? linked : ProcessWithX64Tool(work.Path(), raw, width, height, preset);
                // Three failed runs would give three equal, empty pictures, so an empty one never
                // counts as the same.
                const bool equal = !binary.empty() && binary == linked && binary == x64;
                EXPECT_TRUE(equal) << width << "x" << height << " frame " << frame << " "
                                   << (*preset ? preset : "default") << ": binary " << binary.size() << " bytes, "
                                   << kLinkedBuild << " " << linked.size() << ", x86-64 tool " << x64.size()
                                   << (binary == linked ? ""
                                                        : std::string(" (binary differs from ") + kLinkedBuild + ")");
                same += equal;
            }
        }
    }
    // The last Process call left the linked build selected; the host is set back to the binary for
    // whatever runs next in this program.
    UseBinaryInHost();
    std::printf("same pictures: %zu/%zu (bayercam.sys, %s%s)\n", same, total, kLinkedBuild,
                x64Tool.empty() ? "" : ", x86-64 tool");
    EXPECT_EQ(same, total);
}

}  // namespace
