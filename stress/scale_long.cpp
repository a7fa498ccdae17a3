// The long scale of the reliability programmes, run by stress/run.sh.
#include "tests/reliability/reliability_rig.h"

namespace reliability {

const ProgrammeScale& Scale()
{
    static const ProgrammeScale scale{
        .name = "long",
        .randomAllocationSeeds = 200,
        .allocationScenarioFrames = 6,
        .chaosTransfersPerRate = 15000,
        .chaosFramesPerSecond = 200,
        .removalRounds = 200,
        .stormSeconds = 30,
        .stormSeeds = 28,
        .soakSeconds = 600,
        .soakRateBand = 0.05,
        .soakResidentGrowthMiB = 8,
    };
    return scale;
}

}  // namespace reliability
