/*
 * Computes 8-bit lookup tables for gain and gamma, and reads a gain back out of a finished gain
 * table. BuildGainTable and ReadGainFromTable share one scale, in which 500 means a factor of 1.0.
 * The gamma curve is worked out in logarithms: FillLog10Table must have filled the caller's table
 * before BuildGammaLut runs, which computes the logarithm of each output and has NearestLogIndex
 * turn it back into a byte. FillGammaValues fills a separate list of gamma settings. The caller
 * supplies every buffer; only the constant logarithms live here.
 */
#include "driver/pipeline/gain_gamma_tables.h"

namespace {

// log10(i), entry 0 set to 0, as exact binary constants: the kernel has no
// math library, and the libraries' log10 differ in the last bit for some i.
constexpr double kLog10[256] = {0x0p+0,
                                0x0p+0,
                                0x1.34413509f79ffp-2,
                                0x1.e8927964fd5fdp-2,
                                0x1.34413509f79ffp-1,
                                0x1.65df657b04301p-1,
                                0x1.8e69d7377a7fep-1,
                                0x1.b0b0b0b78cc3fp-1,
                                0x1.ce61cf8ef36fep-1,
                                0x1.e8927964fd5fdp-1,
                                0x1p+0,
                                0x1.0a98b6050c56ep+0,
                                0x1.144538de3b27fp+0,
                                0x1.1d2b643bc124fp+0,
                                0x1.2568a59e4449fp+0,
                                0x1.2d145116c17p+0,
                                0x1.34413509f79ffp+0,
                                0x1.3afeb354b7d97p+0,
                                0x1.415989f4fc97ep+0,
                                0x1.475c655fbc11p+0,
                                0x1.4d104d427de8p+0,
                                0x1.527cf6b505b9fp+0,
                                0x1.57a903478a3eep+0,
                                0x1.5c9a3209bf97fp+0,
                                0x1.61558620b90fep+0,
                                0x1.65df657b04301p+0,
                                0x1.6a3bb17e3f0cfp+0,
                                0x1.6e6ddb0bbe07ep+0,
                                0x1.7278f2e0c231fp+0,
                                0x1.765fb716b63eap+0,
                                0x1.7a249e593f57fp+0,
                                0x1.7dc9e145867e6p+0,
                                0x1.8151824c7587fp+0,
                                0x1.84bd545e4baeep+0,
                                0x1.880f009735c17p+0,
                                0x1.8b480b19487ap+0,
                                0x1.8e69d7377a7fep+0,
                                0x1.9175ab0e6608p+0,
                                0x1.946cb2a239f9p+0,
                                0x1.97500295007cep+0,
                                0x1.9a209a84fbdp+0,
                                0x1.9cdf672020c58p+0,
                                0x1.9f8d43f783a1fp+0,
                                0x1.a22afd1bc30f6p+0,
                                0x1.a4b9508a0826ep+0,
                                0x1.a738ef7000c7fp+0,
                                0x1.a9aa7f4c3d7ffp+0,
                                0x1.ac0e9aef8ba9ep+0,
                                0x1.ae65d36336f7ep+0,
                                0x1.b0b0b0b78cc3fp+0,
                                0x1.b2efb2bd8218p+0,
                                0x1.b52351adf7316p+0,
                                0x1.b74bfec0bcf4fp+0,
                                0x1.b96a24b537a44p+0,
                                0x1.bb7e284e3befep+0,
                                0x1.bd8868c28e6efp+0,
                                0x1.bf8940234019fp+0,
                                0x1.c18103b8fb69p+0,
                                0x1.c37004593426ap+0,
                                0x1.c5568eb40f0eep+0,
                                0x1.c734eb9bbd3ffp+0,
                                0x1.c90b6045f1bfp+0,
                                0x1.cada2e8804666p+0,
                                0x1.cca1950e4511ep+0,
                                0x1.ce61cf8ef36fep+0,
                                0x1.d01b16f9433cfp+0,
                                0x1.d1cda1a0c996ep+0,
                                0x1.d379a365a652ep+0,
                                0x1.d51f4dd9b3a97p+0,
                                0x1.d6bed062feefep+0,
                                0x1.d858585bc662p+0,
                                0x1.d9ec113032053p+0,
                                0x1.db7a2479f867ep+0,
                                0x1.dd02ba1a1b464p+0,
                                0x1.de85f850e3fp+0,
                                0x1.e00403d44388p+0,
                                0x1.e17cffe4b7e1p+0,
                                0x1.e2f10e60d2b8ep+0,
                                0x1.e4604fd77e64ep+0,
                                0x1.e5cae3991896ep+0,
                                0x1.e730e7c779b7fp+0,
                                0x1.e8927964fd5fdp+0,
                                0x1.e9efb4629ead8p+0,
                                0x1.eb48b3ad39ad9p+0,
                                0x1.ec9d913a0189ep+0,
                                0x1.edee661239f18p+0,
                                0x1.ef3b4a5e40f75p+0,
                                0x1.f084556ff5969p+0,
                                0x1.f1c99dcc860eep+0,
                                0x1.f30b3935b06a6p+0,
                                0x1.f4493cb27eafep+0,
                                0x1.f583bc978786fp+0,
                                0x1.f6bacc8ebb67fp+0,
                                0x1.f7ee7f9ec5d65p+0,
                                0x1.f91ee8320991dp+0,
                                0x1.fa4c181d3e291p+0,
                                0x1.fb7620a5b4dfep+0,
                                0x1.fc9d12874a6cep+0,
                                0x1.fdc0fdfa0aabfp+0,
                                0x1.fee1f2b78b06dp+0,
                                0x1p+1,
                                0x1.008d9a4f88fdbp+1,
                                0x1.0119cf783a8cbp+1,
                                0x1.01a4a67223daep+1,
                                0x1.022e26019d6e7p+1,
                                0x1.02b654b943e9p+1,
                                0x1.033d38fbdac62p+1,
                                0x1.03c2d8fe186fcp+1,
                                0x1.04473ac85cebfp+1,
                                0x1.04ca643854534p+1,
                                0x1.054c5b02862b7p+1,
                                0x1.05cd24b3d2bp+1,
                                0x1.064cc6b2df00fp+1,
                                0x1.06cb46417122cp+1,
                                0x1.0748a87dbca88p+1,
                                0x1.07c4f263a0d8p+1,
                                0x1.084028cdd9075p+1,
                                0x1.08ba50771fea7p+1,
                                0x1.09336dfb467b7p+1,
                                0x1.09ab85d83f1dcp+1,
                                0x1.0a229c6f1d93fp+1,
                                0x1.0a98b6050c56ep+1,
                                0x1.0b0dd6c437d38p+1,
                                0x1.0b8202bcb00ecp+1,
                                0x1.0bf53de541273p+1,
                                0x1.0c678c1c4324p+1,
                                0x1.0cd8f128617cfp+1,
                                0x1.0d4970b95abebp+1,
                                0x1.0db90e68b8abfp+1,
                                0x1.0e27cdba8133ap+1,
                                0x1.0e95b21de0928p+1,
                                0x1.0f02beedccef6p+1,
                                0x1.0f6ef771a3bf7p+1,
                                0x1.0fda5eddc1398p+1,
                                0x1.1044f854121d7p+1,
                                0x1.10aec6e4a00ffp+1,
                                0x1.1117cd8e18c8bp+1,
                                0x1.11800f3e504cap+1,
                                0x1.11e78ed2be6bfp+1,
                                0x1.124e4f18f7b84p+1,
                                0x1.12b452cf2225p+1,
                                0x1.13199ca46580ep+1,
                                0x1.137e2f3957f69p+1,
                                0x1.13e20d2066bdfp+1,
                                0x1.144538de3b27fp+1,
                                0x1.14a7b4ea1c2b5p+1,
                                0x1.150983ae4c972p+1,
                                0x1.156aa788660dfp+1,
                                0x1.15cb22c9b0ecp+1,
                                0x1.162af7b779372p+1,
                                0x1.168a288b60b8p+1,
                                0x1.16e8b773ae589p+1,
                                0x1.1746a6939ae48p+1,
                                0x1.17a3f8039b44bp+1,
                                0x1.1800add1a8507p+1,
                                0x1.185cca01844b3p+1,
                                0x1.18b84e8cfe267p+1,
                                0x1.19133d64329d5p+1,
                                0x1.196d986dcb3f7p+1,
                                0x1.19c761873b7e1p+1,
                                0x1.1a209a84fbdp+1,
                                0x1.1a794532c2fcfp+1,
                                0x1.1ad16353bda3ep+1,
                                0x1.1b28f6a2c40afp+1,
                                0x1.1b8000d28e4acp+1,
                                0x1.1bd6838de6e37p+1,
                                0x1.1c2c8077dbcacp+1,
                                0x1.1c81f92bee00cp+1,
                                0x1.1cd6ef3e3fb8fp+1,
                                0x1.1d2b643bc124fp+1,
                                0x1.1d7f59aa5beccp+1,
                                0x1.1dd2d1091d607p+1,
                                0x1.1e25cbd05f6fap+1,
                                0x1.1e784b71f0701p+1,
                                0x1.1eca515939bf4p+1,
                                0x1.1f1bdeeb6549p+1,
                                0x1.1f6cf58781fb7p+1,
                                0x1.1fbd9686a7336p+1,
                                0x1.200dc33c17293p+1,
                                0x1.205d7cf560662p+1,
                                0x1.20acc4fa7e4bfp+1,
                                0x1.20fb9c8df8b56p+1,
                                0x1.214a04ed02b77p+1,
                                0x1.2197ff4f988b7p+1,
                                0x1.21e58ce89ca7fp+1,
                                0x1.2232aee5f41p+1,
                                0x1.227f6670a1df3p+1,
                                0x1.22cbb4ace2183p+1,
                                0x1.23179aba43bcfp+1,
                                0x1.236319b3c234fp+1,
                                0x1.23ae32afde088p+1,
                                0x1.23f8e6c0b4f5bp+1,
                                0x1.244336f41963fp+1,
                                0x1.248d2453a93c6p+1,
                                0x1.24d6afe4e42a7p+1,
                                0x1.251fdaa9414a7p+1,
                                0x1.2568a59e4449fp+1,
                                0x1.25b111bd91fe9p+1,
                                0x1.25f91ffd04776p+1,
                                0x1.2640d14ebe8d1p+1,
                                0x1.268826a13ef4p+1,
                                0x1.26cf20df72d57p+1,
                                0x1.2715c0f0c7f1bp+1,
                                0x1.275c07b93e505p+1,
                                0x1.27a1f6197980bp+1,
                                0x1.27e78ceed16ecp+1,
                                0x1.282ccd1362ceep+1,
                                0x1.2871b75e1f23fp+1,
                                0x1.28b64ca2dc627p+1,
                                0x1.28fa8db26433fp+1,
                                0x1.293e7b5a82dcfp+1,
                                0x1.2982166615c83p+1,
                                0x1.29c55f9d19ba2p+1,
                                0x1.2a0857c4b8ae9p+1,
                                0x1.2a4aff9f5763cp+1,
                                0x1.2a8d57eca293bp+1,
                                0x1.2acf61699bdfep+1,
                                0x1.2b111cd0a6703p+1,
                                0x1.2b528ad993473p+1,
                                0x1.2b93ac39ad4f2p+1,
                                0x1.2bd481a3c51f7p+1,
                                0x1.2c150bc83c7f3p+1,
                                0x1.2c554b5511a4p+1,
                                0x1.2c9540f5ea30ap+1,
                                0x1.2cd4ed541df4fp+1,
                                0x1.2d145116c17p+1,
                                0x1.2d536ce2b016bp+1,
                                0x1.2d92415a9660cp+1,
                                0x1.2dd0cf1efb9c8p+1,
                                0x1.2e0f16ce4b8bdp+1,
                                0x1.2e4d1904dfccp+1,
                                0x1.2e8ad65d09087p+1,
                                0x1.2ec84f6f17fb5p+1,
                                0x1.2f0584d1663c2p+1,
                                0x1.2f4277185ede7p+1,
                                0x1.2f7f26d686e0fp+1,
                                0x1.2fbb949c856f7p+1,
                                0x1.2ff7c0f92bf77p+1,
                                0x1.3033ac797e11bp+1,
                                0x1.306f57a8b9411p+1,
                                0x1.30aac3105c87fp+1,
                                0x1.30e5ef382fd56p+1,
                                0x1.3120dca64b4aep+1,
                                0x1.315b8bdf1e5bep+1,
                                0x1.3195fd6576c78p+1,
                                0x1.31d031ba876ep+1,
                                0x1.320a295def02cp+1,
                                0x1.3243e4cdbe9bp+1,
                                0x1.327d6486801b3p+1,
                                0x1.32b6a9033c82cp+1,
                                0x1.32efb2bd8218p+1,
                                0x1.3328822d6a743p+1,
                                0x1.336117c9a070fp+1,
                                0x1.3399740765f77p+1,
                                0x1.33d1975a99b2bp+1,
                                0x1.34098235bca4bp+1};

}  // namespace

// Entry i becomes i x gain / 500, rounded and held within 0 ... 255. A gain of 500 gives the
// identity table, 750 maps 100 to 150, and at 1000 the entries from 128 upwards are all 255. A
// zero or negative gain is accepted and gives a table of zeros. The table needs room for 256
// bytes.
void BuildGainTable(uint8_t* table, int32_t gain)
{
    // The divisor is a double to keep the fraction; in integers a gain of 250 would become a
    // factor of 0.
    const double factor = gain / 500.0;
    for (uint32_t i = 0; i < 256; ++i) {
        // The added 0.5 turns the truncating cast below into rounding: with gain 750, i = 3 gives
        // 4.5 + 0.5 = 5.0, stored as 5.
        double a = i * factor + 0.5;
        // Both limits are applied while the value is still a double, because converting a double
        // whose integer part does not fit uint8_t is undefined in C++.
        if (a < 0) {
            a = 0;
        }
        // ReadGainFromTable relies on this limit: it treats 255 as clipped and takes no ratio from
        // it. With gain 1000, i = 200 gives 400.5 and ends as 255.
        if (a > 255) {
            a = 255;
        }
        table[i] = static_cast<uint8_t>(a);
    }
}

// Estimates the gain from a single entry as table[j] / j x 500, rounded. The result is close
// rather than exact, because the entry was itself rounded: a table built with 510 holds 131 at
// index 128, which reads back as 512. Returns false and leaves *gain untouched when the entries
// from the starting point up to 255 are all 0 or 255, as in the table of gain 0.
bool ReadGainFromTable(const uint8_t* table, int32_t* gain)
{
    // Probe downwards from the middle for an entry clear of saturation.
    uint32_t start = 128;
    // A high index is preferred because an entry's rounding error of up to one half grows to about
    // 250 / j in the gain: near 2 at index 128, near 31 at index 8. A table built with 1000 holds
    // 255 at index 128, so the probe moves to 64, finds 128 there and the result is 1000.
    while (start > 0 && table[start] >= 250) {
        // The probe visits 128, 64, 32, 16 and 8, then goes down one index at a time so that it
        // does not jump over the few that remain. It reaches 0 only if entry 1 is still 250 or
        // more.
        start = start > 10 ? start / 2 : start - 1;
    }
    // Entry 0 carries no ratio (and is 0 in every table built here).
    for (uint32_t j = start > 0 ? start : 1; j < 256; ++j) {
        // The walk goes upwards, past the zeros a small gain leaves behind: with gain 1, index 128
        // still holds 0 and the first usable entry lies near the top of the table. Values 250 ...
        // 254 are accepted here although the probe avoided them, since clipping produces only 255.
        if (table[j] != 0 && table[j] != 255) {
            const double ratio = table[j] / static_cast<double>(j);
            // Positive, so truncation is the floor.
            *gain = static_cast<int32_t>(ratio * 500.0 + 0.5);
            return true;
        }
    }
    return false;
}

// Turns a base-10 logarithm back into a byte value by bisection. The table must rise with the
// index, apart from entries 0 and 1, which are equal. With the table of FillLog10Table the result
// is never 0. For v = 1.0, mid runs through 128, 64, 32, 16, 8, 12 and 10, where L[9] ... L[10]
// holds v, and the answer is 10.
uint32_t NearestLogIndex(double v, const double* log10Table)
{
    const double* L = log10Table;
    if (!(v >= L[0])) {
        return 1;  // below the table, or NaN, which no comparison would stop
    }
    // mid names the upper end of the interval under test, L[mid - 1] ... L[mid]. It therefore has
    // to stay at 1 or above, which lo = 1 ensures.
    uint32_t lo = 1;
    uint32_t hi = 255;
    uint32_t mid = 128;
    // Nine halvings reach any index of a rising table; the bound only guards
    // against a table that does not rise. mid stays within 1 ... 254.
    for (int round = 0; round < 16; ++round) {
        // Both ends are inclusive, so a v equal to L[i] gives i whether it is met as the upper end
        // of one interval or the lower end of the next.
        if (v <= L[mid] && v >= L[mid - 1]) {
            // A tie goes to the upper index. Distance is measured between logarithms, so the
            // change from 127 to 128 falls at their geometric mean, just under 127.5.
            return v - L[mid - 1] >= L[mid] - v ? mid : mid - 1;
        }
        if (v < L[mid - 1]) {
            hi = mid;
            mid = (lo + hi) / 2;
        } else {
            // v lies above L[mid] in a rising table, so the lower part is dropped.
            lo = mid;
            mid = (lo + hi) / 2;
            // Halving cannot get past 254, because (254 + 255) / 2 truncates to 254. The last
            // interval, L[254] ... L[255], is therefore decided here without another round, and a
            // v above L[255] gives 255.
            if (mid == 254) {
                return v - L[254] >= L[255] - v ? 255 : 254;
            }
        }
    }
    return mid;
}

// Sets entry i to about 255 x (i / 255)^(1 / gamma) for i = 1 ... 255. A gamma above 1 raises the
// middle values, a positive one below 1 lowers them, and 255 stays 255. With gamma 2, entry 64 is
// the square root of 64 x 255, about 127.75, stored as 128. Entry 0 is not written and keeps what
// the caller put there.
void BuildGammaLut(const double& gamma, const double* log10Table, uint8_t* gammaLut, double* currentGamma)
{
    // The reference is read once, so the test, the entries and the value recorded at the end all
    // come from the same number.
    const double x = gamma;
    // An unchanged gamma skips the 255 searches. This assumes that gammaLut still holds the table
    // built for *currentGamma, so a caller with a fresh or overwritten buffer must first give
    // *currentGamma a different value. The new gamma is recorded only after the last entry is
    // written.
    if (x == *currentGamma) {
        return;
    }
    const double* L = log10Table;
    // Index 0 is skipped because zero has no logarithm; L[0] merely equals L[1].
    for (uint32_t i = 1; i < 256; ++i) {
        // This is the logarithm of the output: the first term takes the root, the second scales it
        // so that 255 maps to itself. With gamma 1 the second term vanishes, v equals L[i], and
        // NearestLogIndex returns i.
        double v = L[i] / x + (x - 1) * L[255] / x;
        // A gamma below 1 gets here for dark inputs whose output would be less than 1. With gamma
        // 0.5, entry 15 would be 225 / 255, about 0.88, which has a negative logarithm; raised to
        // 0 it is stored as 1.
        if (v < 0) {
            v = 0;
        }
        // With a positive gamma only rounding in the last bits can exceed L[255]. A NaN passes
        // both limits, and NearestLogIndex answers it with 1.
        if (v > L[255]) {
            v = L[255];
        }
        gammaLut[i] = static_cast<uint8_t>(NearestLogIndex(v, L));
    }
    *currentGamma = x;
}

// Copies the constants into the caller's 256 doubles. The contents must stay as written:
// NearestLogIndex depends on their order, and BuildGammaLut takes entry 255 as full scale.
void FillLog10Table(double* table256)
{
    for (uint32_t i = 0; i < 256; ++i) {
        table256[i] = kLog10[i];
    }
}

// Lays out 33 gamma settings around index 16, which is 1.0. The lower part climbs in steps of
// 1/24, the upper part in steps of 1/8 up to 3.0 at index 32.
void FillGammaValues(double* values33)
{
    // Index 8 gives 1/3 + 1/3 = 2/3 and index 16 gives 2/3 + 1/3 = 1. The double literals matter,
    // as 2 / 3 in integers is 0.
    for (uint32_t i = 0; i <= 16; ++i) {
        values33[i] = i * (2.0 / 3.0) / 16 + 1.0 / 3.0;
    }
    // Subtracting 16.0 makes the whole product a double: index 17 gives 1.125 and index 24 gives
    // 2.0, where integer division would lose the eighths.
    for (uint32_t i = 17; i <= 32; ++i) {
        values33[i] = (i - 16.0) * 2 / 16 + 1;
    }
    // This has to follow the first loop, which leaves 1/3 in entry 0. Afterwards indices 0 and 1
    // both select 0.375, the smallest gamma in the list.
    values33[0] = values33[1];
}
