// The short scale that CI runs: every programme, each at a size that keeps
// the whole program well inside its time budget on two loaded cores and
// under ThreadSanitizer. The stress program links stress/scale_long.cpp
// instead.
#include "tests/reliability/reliability_rig.h"

namespace reliability {

const ProgrammeScale& Scale()
{
    static const ProgrammeScale scale{
        .name = "short",
        .randomAllocationSeeds = 2,
        .allocationScenarioFrames = 2,
        .chaosTransfersPerRate = 300,
        .removalRounds = 1,
        .stormSeconds = 3,
        .stormSeeds = 1,
        .soakSeconds = 8,
        // CI may run on two loaded cores or under ThreadSanitizer: only a
        // frame rate that collapsed fails here; the long run holds 5 %.
        .soakRateBand = 0.9,
        .soakResidentGrowthMiB = 64,
    };
    return scale;
}

}  // namespace reliability
