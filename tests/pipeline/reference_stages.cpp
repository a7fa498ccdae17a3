/*
 * Turns a raw colour mosaic into three-byte pixels and evens out the brightness of the result, one
 * pixel at a time. Both demosaic functions read one 2 x 2 block per output pixel and let
 * videoModel choose the flip, the mirroring and the row shift. RefinedDemosaic starts from
 * DemosaicStandard in model 3 and sharpens that frame through full-size planes. BuildShadingTables
 * has to run before ApplyShading, which adds its tables to a frame. No state is kept between
 * calls, and W and H are expected to be even, because colours are told by coordinate parity.
 */
#include "tests/pipeline/reference_stages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace reference {

namespace {

struct Block {
    int red = 0;
    int blue = 0;
    int upperGreen = 0;  // the green on the block's first row
    int lowerGreen = 0;  // the green on its second row
};

// The four samples P(r, c), P(r, c + 1), P(r + 1, c), P(r + 1, c + 1), each
// named by the parity of its own row and column.
Block ReadBlock(const uint8_t* raw, uint32_t W, uint32_t r, uint32_t c)
{
    Block block;
    for (uint32_t dy = 0; dy < 2; ++dy) {
        for (uint32_t dx = 0; dx < 2; ++dx) {
            const uint32_t row = r + dy;
            const uint32_t column = c + dx;
            // At c = W - 1 the second column is W, which this linear index turns into column 0 of
            // the row below. With an even W the parity still names the right colour, so each block
            // holds one red, one blue and two greens. The callers stop at r = H - 3, so the
            // furthest index read is (H - 1) * W.
            const int sample = raw[static_cast<size_t>(row) * W + column];
            const bool evenRow = row % 2 == 0;
            const bool evenColumn = column % 2 == 0;
            if (evenRow && evenColumn) {
                block.red = sample;
            } else if (!evenRow && !evenColumn) {
                block.blue = sample;
            } else if (dy == 0) {
                // The greens are told apart by their place in the block, not by row parity,
                // because PutGrey weighs them differently.
                block.upperGreen = sample;
            } else {
                block.lowerGreen = sample;
            }
        }
    }
    return block;
}

uint8_t* PixelAt(uint8_t* out, uint32_t W, uint32_t k, uint32_t X)
{
    return out + 3 * (static_cast<size_t>(k) * W + X);
}

void CopyPixel(uint8_t* out, uint32_t W, uint32_t toK, uint32_t toX, uint32_t fromK, uint32_t fromX)
{
    // Source and destination must be different pixels, since memcpy does not allow overlap.
    std::memcpy(PixelAt(out, W, toK, toX), PixelAt(out, W, fromK, fromX), 3);
}

void CopyRow(uint8_t* out, uint32_t W, uint32_t to, uint32_t from)
{
    for (uint32_t X = 0; X < W; ++X) {
        CopyPixel(out, W, to, X, from, X);
    }
}

void PutStandard(uint8_t* out, uint32_t W, uint32_t k, uint32_t X, const Block& block)
{
    uint8_t* pixel = PixelAt(out, W, k, X);
    // Bytes are stored in the order blue, green, red. The green mean truncates: 101 and 100 give
    // 100.
    pixel[0] = static_cast<uint8_t>(block.blue);
    pixel[1] = static_cast<uint8_t>((block.upperGreen + block.lowerGreen) / 2);
    pixel[2] = static_cast<uint8_t>(block.red);
}

void PutGrey(uint8_t* out, uint32_t W, uint32_t k, uint32_t X, const Block& block)
{
    // The weights add up to 1024, so four equal samples keep their level and y cannot exceed 255.
    const int y = (306 * block.red + 301 * block.upperGreen + 300 * block.lowerGreen + 117 * block.blue) / 1024;
    uint8_t* pixel = PixelAt(out, W, k, X);
    pixel[0] = pixel[1] = pixel[2] = static_cast<uint8_t>(y);
}

}  // namespace

// Models 1 and 2 flip top to bottom; model 2 and the default mirror left to right. Source rows 0
// to H - 3 are used, so two output rows get no block. Models 1 and 3 leave rows 0 and H - 1 as the
// caller had them, and the others copy the nearest written row. H must be at least 4, or the
// unsigned H / 2 - 2 wraps, and models 1 and 3 need a W of at least 6.
void DemosaicStandard(uint8_t videoModel, uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    for (uint32_t p = 0; p <= H / 2 - 2; ++p) {
        for (uint32_t r = 2 * p; r <= 2 * p + 1; ++r) {
            for (uint32_t X = 0; X < W; ++X) {
                switch (videoModel) {
                case 1:
                    PutStandard(out, W, H - 2 - r, X, ReadBlock(raw, W, r, X));
                    break;
                case 2:
                    PutStandard(out, W, H - 1 - r, X, ReadBlock(raw, W, r, W - 1 - X));
                    break;
                case 3:
                    PutStandard(out, W, r + 1, X, ReadBlock(raw, W, r, X));
                    break;
                default:
                    PutStandard(out, W, r, X, ReadBlock(raw, W, r, W - 1 - X));
                    break;
                }
            }
        }
        // In the unmirrored models the block at X = W - 1 runs over into the next row, so the last
        // two pixels are replaced. Both rows of the pair take them from the second row, columns W
        // - 6 and W - 5. This has to follow the X loops, which would otherwise overwrite the
        // copies.
        if (videoModel == 1 || videoModel == 3) {
            const uint32_t first = videoModel == 1 ? H - 2 - 2 * p : 1 + 2 * p;
            const uint32_t second = videoModel == 1 ? H - 3 - 2 * p : 2 + 2 * p;
            for (uint32_t k : {first, second}) {
                CopyPixel(out, W, k, W - 2, second, W - 6);
                CopyPixel(out, W, k, W - 1, second, W - 5);
            }
        }
    }
    // Model 2 wrote rows H - 1 down to 2 and the default wrote rows 0 to H - 3, so two rows at one
    // end are still unset.
    if (videoModel == 2) {
        CopyRow(out, W, 1, 2);
        CopyRow(out, W, 0, 2);
    } else if (videoModel != 1 && videoModel != 3) {
        CopyRow(out, W, H - 2, H - 3);
        CopyRow(out, W, H - 1, H - 3);
    }
}

// The row shifts differ from DemosaicStandard: models 1 and 2 write rows H - 1 down to 2, model 3
// writes 0 to H - 3 and the default writes 1 to H - 2. The default gets no row copies, so its rows
// 0 and H - 1 keep the caller's bytes. The edge columns are not patched either.
void DemosaicMonochrome(uint8_t videoModel, uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    for (uint32_t p = 0; p <= H / 2 - 2; ++p) {
        for (uint32_t r = 2 * p; r <= 2 * p + 1; ++r) {
            for (uint32_t X = 0; X < W; ++X) {
                switch (videoModel) {
                case 1:
                    PutGrey(out, W, H - 1 - r, X, ReadBlock(raw, W, r, X));
                    break;
                case 2:
                    PutGrey(out, W, H - 1 - r, X, ReadBlock(raw, W, r, W - 1 - X));
                    break;
                case 3:
                    PutGrey(out, W, r, X, ReadBlock(raw, W, r, X));
                    break;
                default:
                    PutGrey(out, W, r + 1, X, ReadBlock(raw, W, r, W - 1 - X));
                    break;
                }
            }
        }
    }
    if (videoModel == 1 || videoModel == 2) {
        CopyRow(out, W, 1, 2);
        CopyRow(out, W, 0, 2);
    } else if (videoModel == 3) {
        CopyRow(out, W, H - 2, H - 3);
        CopyRow(out, W, H - 1, H - 3);
    }
}

void RefinedDemosaic(const uint8_t* raw, uint8_t* rgb, uint32_t W, uint32_t H)
{
    const size_t N = static_cast<size_t>(W) * H;
    std::vector<uint8_t> C[3], B[3];
    std::vector<int> V[3], S[3], Q[3];
    for (int k = 0; k < 3; ++k) {
        C[k].assign(N, 0);
        B[k].assign(N, 0);
        V[k].assign(N, 0);
        S[k].assign(N, 0);
        Q[k].assign(N, 0);
    }
    std::vector<int> L(N, 0), SL(N, 0), D(N, 0);

    // Model 3 does not write these two rows, but the blur reads them as neighbours, so without
    // clearing the result would depend on the old contents of rgb.
    std::memset(rgb, 0, 3 * static_cast<size_t>(W));
    std::memset(rgb + 3 * static_cast<size_t>(W) * (H - 1), 0, 3 * static_cast<size_t>(W));
    DemosaicStandard(3, W, H, rgb, raw);

    for (size_t p = 0; p < N; ++p) {
        for (int k = 0; k < 3; ++k) {
            C[k][p] = rgb[3 * p + k];
        }
    }
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint8_t>& c = C[k];
        for (size_t r = 1; r <= H - 3; ++r) {
            // Each run of W pixels starts at column 1 and ends at column 0 of the next row.
            // Positions outside the runs keep 0 in B.
            for (size_t p = r * W + 1; p <= r * W + W; ++p) {
                B[k][p] = static_cast<uint8_t>((4 * c[p] + 2 * (c[p - 1] + c[p + 1] + c[p - W] + c[p + W]) +
                                                c[p - W - 1] + c[p - W + 1] + c[p + W - 1] + c[p + W + 1]) /
                                               16);
            }
        }
        for (size_t p = 0; p < N; ++p) {
            V[k][p] = B[k][p];
        }
    }
    for (size_t p = 0; p < N; ++p) {
        L[p] = V[0][p] + V[1][p] + V[2][p];
    }
    auto boxSum = [W](const std::vector<int>& plane, size_t p) {
        return plane[p - W - 1] + plane[p - W] + plane[p - W + 1] + plane[p - 1] + plane[p] + plane[p + 1] +
               plane[p + W - 1] + plane[p + W] + plane[p + W + 1];
    };
    for (size_t r = 2; r <= H - 3; ++r) {
        for (size_t p = r * W; p <= r * W + W - 1; ++p) {
            SL[p] = boxSum(L, p);
            for (int k = 0; k < 3; ++k) {
                S[k][p] = boxSum(V[k], p);
            }
        }
    }
    for (size_t r = 2; r <= H - 3; ++r) {
        // These runs end at column 1 of the next row. For r = H - 3 the last two pixels meet SL
        // and S still at 0, because the box sums stop at the end of row H - 3.
        for (size_t p = r * W + 2; p <= r * W + W + 1; ++p) {
            int d = 0;
            for (size_t q : {p - W - 1, p - W, p - W + 1, p - 1, p, p + 1, p + W - 1, p + W, p + W + 1}) {
                // Comparing 9 * L with a sum of nine avoids a rounded mean. The total is 81 times
                // the mean absolute deviation in the 3 x 3 window.
                d += std::abs(9 * L[q] - SL[p]);
            }
            // The cap lies above both thresholds below, so it never changes the branch taken.
            D[p] = std::min(d, 32767);
        }
    }
    for (int k = 0; k < 3; ++k) {
        for (size_t r = 2; r <= H - 3; ++r) {
            for (size_t p = r * W + 2; p <= r * W + W + 1; ++p) {
                const int c = V[k][p];
                const int e = 9 * c - S[k][p];
                // Divided by 81, the limits are mean deviations of 20 and 120. Flat areas keep the
                // blurred value, the middle range adds all of e and strong edges add half. With c
                // = 100 and S = 891, e is 9 and Q is 100, 109 or 104; with S = 909, e is -9 and
                // the last branch gives 95.
                if (D[p] <= 1620) {
                    Q[k][p] = c;
                } else if (D[p] <= 9720) {
                    Q[k][p] = c + e;
                } else {
                    // floor(e / 2)
                    Q[k][p] = c + (e >= 0 ? e / 2 : -((1 - e) / 2));
                }
            }
        }
        for (size_t p = 0; p < N; ++p) {
            // Q is still 0 where the loop above did not reach, so those border pixels come out
            // black.
            C[k][p] = static_cast<uint8_t>(std::clamp(Q[k][p], 0, 255));
        }
    }
    for (size_t i = 0; i < H; ++i) {
        for (size_t x = 0; x < W; ++x) {
            for (int k = 0; k < 3; ++k) {
                // The frame is turned upside down here: plane row 0 lands in output row H - 1.
                // Reading only from C lets rgb be overwritten in place.
                rgb[3 * ((H - 1 - i) * W + x) + k] = C[k][i * W + x];
            }
        }
    }
}

// The target level of each channel is its mean over a centred 640 x 384 window. The frame must be
// at least that large, or the unsigned window start wraps. Each table needs W * H bytes from the
// caller.
void BuildShadingTables(const uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* const table[3])
{
    const uint32_t windowPixels = 640 * 384;
    for (int k = 0; k < 3; ++k) {
        uint64_t sum = 0;
        for (uint32_t y = H / 2 - 192; y < H / 2 + 192; ++y) {
            for (uint32_t x = W / 2 - 320; x < W / 2 + 320; ++x) {
                sum += rgb[3 * (static_cast<size_t>(y) * W + x) + k];
            }
        }
        const int mean = static_cast<int>(sum / windowPixels);
        for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
            const int d = mean - rgb[3 * i + k];
            // The division truncates toward zero, giving steps of 5. With a mean of 100, a pixel
            // of 87 gets 10, one of 97 gets 0, and one of 110 gives -10, which is stored as 0, so
            // the tables only brighten.
            const int t = (d / 5) * 5;
            table[k][i] = static_cast<uint8_t>(t > 0 ? t : 0);
        }
    }
}

void ApplyShading(uint8_t* rgb, uint32_t W, uint32_t H, const uint8_t* const table[3])
{
    for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
        for (int k = 0; k < 3; ++k) {
            // The sum can reach 510 and is held at 255 instead of wrapping to a dark value.
            rgb[3 * i + k] = static_cast<uint8_t>(std::min(255, rgb[3 * i + k] + table[k][i]));
        }
    }
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) {
        // The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every
        // platform. Each byte is the low eight bits of one draw.
        byte = static_cast<uint8_t>(generator());
    }
    return bytes;
}

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
                                     size_t rowBytes)
{
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << "sizes differ: " << expected.size() << " vs " << actual.size();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            // rowBytes is used as a divisor only here, so it must not be 0 when the contents
            // differ. The int conversions print the bytes as numbers, not characters.
            return ::testing::AssertionFailure()
                   << "first difference in row " << i / rowBytes << ", byte " << i % rowBytes << ": expected "
                   << int{expected[i]} << ", got " << int{actual[i]};
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace reference
