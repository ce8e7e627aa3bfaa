// The affine group quantizer and the half-precision conversions.
#include "ModelErrors/Errors.hpp"
#include "LanguageModel/Quantization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace corvel::lm;

namespace {

TEST(Quantization, RoundTripErrorStaysWithinHalfAStepPerGroup) {
    std::mt19937_64 rng(7);
    std::normal_distribution<float> d(0.0f, 1.0f);
    const int rows = 3, cols = 256;
    std::vector<float> values(rows * cols);
    for (auto& v : values) v = d(rng);
    for (int bits : {4, 6, 8})
        for (int group : {32, 64, 128}) {
            QuantizationScheme scheme{bits, group};
            auto m = quantizeAffine(values, rows, cols, scheme);
            EXPECT_EQ(m.packed.size(), static_cast<std::size_t>(rows * cols * bits / 32));
            EXPECT_EQ(m.scales.size(), static_cast<std::size_t>(rows * cols / group));
            std::vector<float> back(values.size());
            dequantizeAffine(m, back);
            for (int r = 0; r < rows; ++r)
                for (int j = 0; j < cols; ++j) {
                    float step = m.scales[r * (cols / group) + j / group];
                    // Half a step, plus the slack of bf16-rounded scale and bias at the group's ends.
                    float tolerance = 0.5f * step + std::fabs(values[r * cols + j]) * 0.01f + 1e-6f;
                    ASSERT_NEAR(back[r * cols + j], values[r * cols + j], tolerance) << bits << "/" << group;
                }
            // Finer codes must actually be finer.
            double err = 0;
            for (std::size_t i = 0; i < values.size(); ++i) err += std::fabs(back[i] - values[i]);
            err /= static_cast<double>(values.size());
            EXPECT_LT(err, bits == 8 ? 0.01 : bits == 6 ? 0.04 : 0.15) << bits << "/" << group;
        }
}

TEST(Quantization, CodesArePackedLittleEndianWithinEachRow) {
    // 32 values 0..15 then 15..0 at 4 bits; group 32, so scale 1 and bias 0 exactly.
    std::vector<float> values;
    for (int i = 0; i < 16; ++i) values.push_back(static_cast<float>(i));
    for (int i = 15; i >= 0; --i) values.push_back(static_cast<float>(i));
    auto m = quantizeAffine(values, 1, 32, {4, 32});
    EXPECT_EQ(m.scales[0], 1.0f);
    EXPECT_EQ(m.biases[0], 0.0f);
    EXPECT_EQ(m.packed[0], 0x76543210u);
    EXPECT_EQ(m.packed[1], 0xfedcba98u);
    EXPECT_EQ(m.packed[2], 0x89abcdefu);
    // 6 bits: four codes in three bytes.
    std::vector<float> six(32, 0.0f);
    six[0] = 63;
    six[1] = 1;
    auto q6 = quantizeAffine(six, 1, 32, {6, 32});
    EXPECT_EQ(q6.packed[0] & 0xfffu, 63u | (1u << 6));
    EXPECT_EQ(unpackCode(reinterpret_cast<const std::uint8_t*>(q6.packed.data()), 6, 1), 1u);
}

TEST(Quantization, ConstantGroupsAndBadShapes) {
    std::vector<float> flat(64, 0.25f);
    auto m = quantizeAffine(flat, 1, 64, {8, 64});
    std::vector<float> back(64);
    dequantizeAffine(m, back);
    for (float v : back) EXPECT_EQ(v, 0.25f);
    EXPECT_THROW(quantizeAffine(flat, 1, 64, {5, 64}), ModelError);
    EXPECT_THROW(quantizeAffine(flat, 1, 64, {4, 48}), ModelError);
    EXPECT_THROW(quantizeAffine(flat, 2, 32, {4, 64}), ModelError);
}

TEST(HalfPrecision, ConversionsRoundToNearest) {
    for (float v : {0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f})
        EXPECT_EQ(f16ToFloat(floatToF16(v)), v) << v;
    EXPECT_TRUE(std::isinf(f16ToFloat(floatToF16(1e6f))));
    EXPECT_TRUE(std::isnan(f16ToFloat(floatToF16(NAN))));
    EXPECT_EQ(f16ToFloat(floatToF16(1.0f + 1.0f / 4096)), 1.0f); // below half an f16 step
    EXPECT_EQ(bf16ToFloat(floatToBf16(1.0f + 1.0f / 256)), 1.0f); // tie goes to even
    EXPECT_EQ(bf16ToFloat(floatToBf16(1.0f + 3.0f / 256)), 1.0f + 1.0f / 64);
    EXPECT_TRUE(std::isnan(bf16ToFloat(floatToBf16(NAN))));
}

} // namespace
