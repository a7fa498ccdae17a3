// formats, controls, get and set: the pin and its settings.
#include "tools/bayercam/commands.h"

#include <cinttypes>
#include <cstdio>

#include "host/capture_graph.h"
#include "host/settings_table.h"
#include "tools/bayercam/session.h"

namespace tools {

// ------------------------------------------------------------ formats
int RunFormats(const GlobalOptions& global, const CameraSetup& setup) {
    Session session(global, setup);
    std::printf("Type: Video Capture\n\n");
    for (const host::VideoFormat& f : session.Camera().Formats()) {
        double interval = double(f.avgTimePerFrame) / 1e7;
        std::printf("\t[%u]: 'BGR3' (24-bit BGR 8-8-8, bottom-up)\n", f.rangeIndex);
        std::printf("\t\tSize: Discrete %ux%u\n", f.width, f.height);
        std::printf("\t\t\tInterval: Discrete %.3fs (%.3f fps)\n", interval, interval > 0 ? 1.0 / interval : 0.0);
        std::printf("\t\t\tImage size: %u bytes\n", f.imageBytes);
    }
    return 0;
}

// ------------------------------------------------------------ controls
int RunControls(const GlobalOptions& global, const CameraSetup& setup) {
    Session session(global, setup);
    OpenPin pin(session.Camera());
    for (const host::SettingInfo& s : host::Settings()) {
        std::string value;
        if (s.kind == host::SettingKind::Unused) {
            value = "-";
        } else if (s.kind == host::SettingKind::Data16) {
            uint8_t data[16] = {};
            CheckStatus(session.Camera().GetCameraData(data), "reading CameraData");
            char hex[3];
            for (uint8_t b : data) {
                std::snprintf(hex, sizeof hex, "%02x", b);
                value += hex;
            }
        } else {
            auto v = ReadSetting(session.Camera(), s.id);
            value = v ? std::to_string(*v) : "(none)";
        }
        std::printf("%24s 0x%02x (%s)%*s: default=%" PRId64 " value=%s\n", s.name, s.id,
                    host::KindName(s.kind).c_str(), static_cast<int>(9 - host::KindName(s.kind).size()), "",
                    s.defaultValue, value.c_str());
    }
    return 0;
}

// ------------------------------------------------------------ get, set
int RunGet(const GlobalOptions& global, const CameraSetup& setup, const std::vector<std::string>& names) {
    std::vector<host::SettingInfo> wanted;
    for (const std::string& n : names) {
        auto s = host::FindSetting(n);
        if (!s) throw UsageError("unknown setting '" + n + "' (bayercam controls lists them)");
        wanted.push_back(*s);
    }
    Session session(global, setup);
    OpenPin pin(session.Camera());
    for (const host::SettingInfo& s : wanted) {
        if (s.kind == host::SettingKind::Data16) {
            uint8_t data[16] = {};
            CheckStatus(session.Camera().GetCameraData(data), "reading CameraData");
            std::printf("%s:", s.name);
            for (uint8_t b : data) std::printf(" %02x", b);
            std::printf("\n");
            continue;
        }
        auto v = ReadSetting(session.Camera(), s.id);
        if (v)
            std::printf("%s: %u\n", s.name, *v);
        else
            std::printf("%s: (none)\n", s.name);
    }
    return 0;
}

int RunSet(const GlobalOptions& global, const CameraSetup& setup, const std::vector<std::string>& assignments) {
    auto settings = ParseAssignments(assignments);
    Session session(global, setup);
    OpenPin pin(session.Camera());
    ApplySettings(session.Camera(), settings);
    return 0;  // closing the pin stores the settings
}

}  // namespace tools
