// The calibration files a format loads from the state folder, and the check
// that says when one would not load whole. The driver loads whatever it
// finds and says nothing; the tool warns about a damaged stored file and
// refuses a damaged file given on its command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bayercam/input_files.h"

namespace tools {

enum class CalibrationKind { GainMap, BadPixels };

// Calibration files are named after the frame width, or "user".
std::string CalibrationWidthName(uint32_t width);

// "<state>/SystemRoot/KSTX_<width or user>.dat" for the gain map, ".bpt"
// for the bad-pixel list.
std::string StoredCalibrationPath(const std::string& statePath, uint32_t width, CalibrationKind kind);

InputFile OpenCalibrationFile(const std::string& path, CalibrationKind kind);

// The most of a file of the kind the driver reads for a width x height
// format; bytes beyond are never used.
uint64_t CalibrationBytesRead(CalibrationKind kind, uint32_t width, uint32_t height);

// Why the file would not load whole for a width x height format (not a
// regular file, unreadable, or of the wrong size), or "".
std::string CalibrationFileProblem(const InputFile& file, CalibrationKind kind, uint32_t width, uint32_t height);

// One warning for each stored file of these kinds that a width x height
// format would not load whole. A missing file is no warning: the driver then
// uses unit gains or an empty list, as intended.
std::vector<std::string> CalibrationFileWarnings(const std::string& statePath, uint32_t width, uint32_t height,
                                                 const std::vector<CalibrationKind>& kinds = {
                                                     CalibrationKind::GainMap, CalibrationKind::BadPixels});

// Each on stderr as "bayercam: warning: ...".
void PrintWarnings(const std::vector<std::string>& warnings);

// The four calibrations by name, with the one-shot request that starts each.
struct CalibrationRequest {
    const char* name;     // flat-field, bad-pixels, white-balance, shading
    const char* request;  // the setting that starts it
};
extern const CalibrationRequest kCalibrationRequests[4];
const CalibrationRequest* FindCalibration(const std::string& name);  // null when unknown

// A calibration file the driver wrote.
struct StoredCalibration {
    std::string path;
    uintmax_t bytes;
};
// The driver's last write of the file called name in the system root, among
// the outcomes from the since-th on; throws std::runtime_error "<what> was
// not written" or "<what> was not stored in PATH: reason".
StoredCalibration CheckStoredCalibration(const std::string& what, const std::string& name, size_t since = 0);

}  // namespace tools
