// The short scale that CI runs: every programme, each at a size that keeps
// the whole program well inside its time budget on two loaded cores and
// under ThreadSanitizer. The stress program links stress/scale_long.cpp
// instead.
#include "tests/reliability/reliability_rig.h"

namespace reliability {

// Under ThreadSanitizer every copy and pixel costs many times more: bus chaos
// runs the camera at half its own 40 frames/s there, so that completions held
// up on loaded cores still arrive well within half a frame period of each
// other (the assembly's only guard against joining two frames across lost
// transfers), and the frame rate of the soak is reported, not judged.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

const ProgrammeScale& Scale()
{
    static const ProgrammeScale scale{
        .name = "short",
        .randomAllocationSeeds = 2,
        .allocationScenarioFrames = 3,
        .chaosTransfersPerRate = 240,
        .chaosFramesPerSecond = kThreadSanitizer ? 20 : 100,
        .removalRounds = 1,
        .stormSeconds = 3,
        .stormSeeds = 1,
        .soakSeconds = 8,
        // CI may run on two loaded cores: only a frame rate that collapsed
        // fails here; the long run holds 5 %. ThreadSanitizer slows the work
        // item so far (2 to 5 frames/s delivered) that no rate is owed there.
        .soakRateBand = kThreadSanitizer ? std::nullopt : std::optional<double>(0.9),
        // ThreadSanitizer's shadow and history memory grow with the run, so
        // there resident size says nothing of the driver (live pool blocks are
        // still held flat).
        .soakResidentGrowthMiB = kThreadSanitizer ? 1024.0 : 64.0,
    };
    return scale;
}

}  // namespace reliability
