/*
 * Names, opens and checks the calibration files kept in the driver's state folder, and maps
 * calibration names to the driver settings that start them. Before a run, the stored files are
 * compared with the size the image format calls for, and mismatches become warnings instead of
 * errors. After a run, the driver's log of file writes is searched to confirm that the result was
 * stored, and there a missing file is an error.
 */
#include "tools/bayercam/calibration_files.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "host/ascii_text.h"
#include "tools/bayercam/embedded_camera.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

// The driver's bad-pixel list holds at most this many 4-byte records.
constexpr uint64_t kMaxBadPixels = 100000;
constexpr uint64_t kBadPixelRecordBytes = 4;
constexpr uint64_t kGainBytesPerPixel = 2;

}  // namespace

// Widths outside the list share one name: 1280 gives "1280", but 1000 and 1100 both give "user". A
// "user" file may therefore have been made for another size.
std::string CalibrationWidthName(uint32_t width)
{
    for (uint32_t w : {640u, 800u, 1024u, 1280u, 1600u, 2048u, 2592u})
        if (width == w) return std::to_string(w);
    return "user";
}

std::string StoredCalibrationPath(const std::string& statePath, uint32_t width, CalibrationKind kind)
{
    return host::StateFolder{statePath}.SystemRoot() + "/KSTX_" + CalibrationWidthName(width) +
           (kind == CalibrationKind::GainMap ? ".dat" : ".bpt");
}

InputFile OpenCalibrationFile(const std::string& path, CalibrationKind kind)
{
    return InputFile(kind == CalibrationKind::GainMap ? "gain map" : "bad-pixel list", path);
}

// For a gain map this is the exact size, for a bad-pixel list the upper limit of 400000 bytes,
// whatever the image size. The 64-bit constant comes first so that the whole product is computed
// in 64 bits; 2592x1944 gives 10077696.
uint64_t CalibrationBytesRead(CalibrationKind kind, uint32_t width, uint32_t height)
{
    return kind == CalibrationKind::GainMap ? kGainBytesPerPixel * width * height
                                            : kMaxBadPixels * kBadPixelRecordBytes;
}

// Returns an empty string when the file fits. A bad-pixel list of 402 bytes fails as a broken
// record and one of 400004 as too long, while an empty list passes, meaning no bad pixels.
std::string CalibrationFileProblem(const InputFile& file, CalibrationKind kind, uint32_t width, uint32_t height)
{
    if (!file.Problem().empty()) return file.Problem();
    const uint64_t size = file.Size();
    const std::string holds = file.Name() + " holds " + std::to_string(size) + " bytes";
    const uint64_t most = CalibrationBytesRead(kind, width, height);
    if (kind == CalibrationKind::GainMap) {
        if (size != most)
            return holds + ", expected " + std::to_string(most) + " for " + std::to_string(width) + "x" +
                   std::to_string(height) + " (2 bytes per pixel)";
    } else if (size % kBadPixelRecordBytes != 0) {
        return holds + ", not a whole number of 4-byte records";
    } else if (size > most) {
        return holds + ", more than the " + std::to_string(most) + " of the " + std::to_string(kMaxBadPixels) +
               " records the driver keeps";
    }
    return "";
}

std::vector<std::string> CalibrationFileWarnings(const std::string& statePath, uint32_t width, uint32_t height,
                                                 const std::vector<CalibrationKind>& kinds)
{
    std::vector<std::string> warnings;
    for (CalibrationKind kind : kinds) {
        InputFile file = OpenCalibrationFile(StoredCalibrationPath(statePath, width, kind), kind);
        // No file means that this calibration hasn't been stored, which deserves no warning.
        if (file.Missing()) continue;
        if (std::string problem = CalibrationFileProblem(file, kind, width, height); !problem.empty())
            warnings.push_back(problem);
    }
    return warnings;
}

void PrintWarnings(const std::vector<std::string>& warnings)
{
    for (const std::string& warning : warnings) std::cerr << "bayercam: warning: " << warning << "\n";
}

// Pairs the command-line name with the driver setting. RunCalibrate sets it to 1 and waits until
// it reads 0 again.
const CalibrationRequest kCalibrationRequests[4] = {{"flat-field", "FlatFieldRequest"},
                                                    {"bad-pixels", "BadPixelRequest"},
                                                    {"white-balance", "WhiteBalanceRequest"},
                                                    {"shading", "ShadingRequest"}};

// Returns null for an unknown name, so a caller that dereferences the result directly must have
// checked the name before. The pointer refers to the static table and stays valid.
const CalibrationRequest* FindCalibration(const std::string& name)
{
    for (const CalibrationRequest& c : kCalibrationRequests)
        if (name == c.name) return &c;
    return nullptr;
}

// Looks only at writes from index since onward, so a caller can leave out earlier ones. The file
// name is compared without its folder and without regard to case.
StoredCalibration CheckStoredCalibration(const std::string& what, const std::string& name, size_t since)
{
    const std::vector<bayercam::DriverFileWrite> writes = bayercam::DriverFileWrites();
    std::optional<bayercam::DriverFileWrite> last;
    for (size_t i = since; i < writes.size(); ++i)
        if (host::EqualIgnoringCase(fs::path(writes[i].path).filename().string(), name)) last = writes[i];
    if (!last) throw std::runtime_error(what + " was not written");
    if (!last->stored) throw std::runtime_error(what + " was not stored in " + last->path + ": " + last->error);
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(last->path, ec);
    // If the size can't be read, 0 is reported; the write itself is already confirmed by then.
    return {last->path, ec ? 0 : bytes};
}

}  // namespace tools
