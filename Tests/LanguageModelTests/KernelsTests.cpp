// Every SIMD path against the reference path and a double-precision product, for every weight
// format; the integer batch products against a model of their int8 rounding; plus RoPE, attention
// masking and the thread pool.
#include "LanguageModel/KVCache.hpp"
#include "LanguageModel/Kernels.hpp"
#include "LanguageModel/Quantization.hpp"
#include "LanguageModel/ThreadPool.hpp"
#include "ModelErrors/Errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <random>

using namespace corvel::lm;

namespace {

std::vector<float> randomValues(std::size_t n, std::uint64_t seed, float scale = 1.0f) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

struct Format {
    WeightFormat format;
    QuantizationScheme scheme;
    // Packed only: scales and biases that are no bf16 values, which the matrix keeps in f32.
    bool wideScales = false;
};

std::string formatName(const Format& f) {
    switch (f.format) {
    case WeightFormat::f32: return "f32";
    case WeightFormat::f16: return "f16";
    case WeightFormat::bf16: return "bf16";
    case WeightFormat::quantized: break;
    }
    return "q" + std::to_string(f.scheme.bits) + "g" + std::to_string(f.scheme.groupSize) + (f.wideScales ? "wide" : "");
}

// A matrix in the given format, plus the exact float values it stands for.
std::pair<Linear, std::vector<float>> makeMatrix(const Format& f, int rows, int cols, std::uint64_t seed) {
    auto values = randomValues(static_cast<std::size_t>(rows) * cols, seed, 0.5f);
    std::vector<float> exact(values.size());
    switch (f.format) {
    case WeightFormat::f32:
        return {makeLinear(values, rows, cols), values};
    case WeightFormat::bf16:
        for (std::size_t i = 0; i < values.size(); ++i) exact[i] = bf16ToFloat(floatToBf16(values[i]));
        return {makeBf16Linear(values, rows, cols), exact};
    case WeightFormat::f16: {
        auto l = makeLinear(values, rows, cols); // reuse the owner type, then rewrite as f16
        auto bytes = std::make_shared<std::vector<std::uint16_t>>(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            (*bytes)[i] = floatToF16(values[i]);
            exact[i] = f16ToFloat((*bytes)[i]);
        }
        l.format = WeightFormat::f16;
        l.data = reinterpret_cast<const std::byte*>(bytes->data());
        l.rowBytes = static_cast<std::size_t>(cols) * 2;
        l.owner = bytes;
        return {l, exact};
    }
    case WeightFormat::quantized: break;
    }
    QuantizedMatrix m = quantizeAffine(values, rows, cols, f.scheme);
    if (f.wideScales) {
        for (auto& v : m.scales) v *= 1.0f + 0x1p-12f;
        for (auto& v : m.biases) v *= 1.0f + 0x1p-12f;
    }
    dequantizeAffine(m, exact);
    const std::size_t groups = m.scales.size(), packedBytes = m.packed.size() * 4;
    Linear l = makeLinear(std::move(m));
    // The quantizer's scales are bf16 values and stay 2 bytes each; others keep all 4.
    EXPECT_EQ(l.bf16Scales, !f.wideScales);
    EXPECT_EQ(l.storedBytes, packedBytes + groups * (f.wideScales ? 8 : 4));
    return {l, exact};
}

std::vector<double> exactProduct(const std::vector<float>& w, int rows, int cols, const std::vector<float>& x, int n) {
    std::vector<double> y(static_cast<std::size_t>(n) * rows);
    for (int t = 0; t < n; ++t)
        for (int r = 0; r < rows; ++r) {
            double acc = 0;
            for (int j = 0; j < cols; ++j) acc += static_cast<double>(w[r * cols + j]) * x[t * cols + j];
            y[t * rows + r] = acc;
        }
    return y;
}

std::vector<KernelPath> availablePaths() {
    std::vector<KernelPath> paths;
    for (auto p : {KernelPath::reference, KernelPath::avx2, KernelPath::avx512, KernelPath::avx512vnni})
        if (isAvailable(p)) paths.push_back(p);
    return paths;
}

// x as the integer batch products see it: each block of 32 rounded to multiples of max|x| / 127,
// and for short batches what is left rounded again to 1/128 of that step; or, for short batches
// of 4- and 8-bit matrices on the AVX-512 BW path, rounded once to multiples of max|x| / 16383.
std::vector<float> int8Rounded(const std::vector<float>& x, bool precise, KernelPath path, int bits) {
    std::vector<float> out(x.size());
    for (std::size_t b = 0; b < x.size(); b += 32) {
        float amax = 0;
        for (std::size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b + i]));
        if (precise && path == KernelPath::avx512 && bits != 6) {
            const double step = amax / 16383.0f;
            for (std::size_t i = 0; i < 32; ++i)
                out[b + i] = step == 0 ? 0.0f : static_cast<float>(std::round(x[b + i] / step) * step);
            continue;
        }
        const double d = amax / 127.0f;
        for (std::size_t i = 0; i < 32; ++i) {
            if (d == 0) continue;
            double q = std::round(x[b + i] / d);
            double r = precise ? std::round((x[b + i] - q * d) / (d / 128)) : 0.0;
            out[b + i] = static_cast<float>(q * d + r * (d / 128));
        }
    }
    return out;
}

// What a packed W times rounded x should give, and how far that may lie from the exact product:
// the codes term s*q meets the rounded x, the group bias meets the exact sum of x, so the
// distance is at most sum |s*q_j| * |x_j - rounded x_j|.
struct RoundedProduct {
    std::vector<double> value, bound, magnitude;
};

RoundedProduct roundedProduct(const Linear& w, const std::vector<float>& exact, const std::vector<float>& x, int n,
                              KernelPath path) {
    const int rows = w.rows, cols = w.cols, gs = w.scheme.groupSize;
    const auto xr = int8Rounded(x, static_cast<std::size_t>(n) <= kPreciseBatchTokens, path, w.scheme.bits);
    RoundedProduct p;
    p.value.resize(static_cast<std::size_t>(n) * rows);
    p.bound.resize(p.value.size());
    p.magnitude.resize(p.value.size());
    for (int t = 0; t < n; ++t)
        for (int r = 0; r < rows; ++r) {
            double v = 0, bound = 0, magnitude = 0;
            for (int j = 0; j < cols; ++j) {
                const double bias = w.biasAt(r * (cols / gs) + j / gs);
                const double codes = exact[r * cols + j] - bias;
                const std::size_t i = static_cast<std::size_t>(t) * cols + j;
                v += codes * xr[i] + bias * x[i];
                bound += std::fabs(codes) * std::fabs(x[i] - xr[i]);
                magnitude += std::fabs(codes * xr[i]) + std::fabs(bias * x[i]);
            }
            p.value[t * rows + r] = v;
            p.bound[t * rows + r] = bound;
            p.magnitude[t * rows + r] = magnitude;
        }
    return p;
}

bool roundsActivations(const Format& f, int n, KernelPath path) {
    return f.format == WeightFormat::quantized && n >= 2 && path != KernelPath::reference;
}

class ProductKernels : public ::testing::TestWithParam<Format> {};

TEST_P(ProductKernels, EveryPathMatchesTheExactProduct) {
    const Format f = GetParam();
    ThreadPool pool(3);
    // 37 rows: not a multiple of the 4-row tile; 384 columns split into every group size.
    const int rows = 37, cols = 384;
    auto [w, exact] = makeMatrix(f, rows, cols, 11);
    for (int n : {1, 2, 5, 70}) {
        auto x = randomValues(static_cast<std::size_t>(n) * cols, 100 + n);
        auto want = exactProduct(exact, rows, cols, x, n);
        for (auto path : availablePaths()) {
            std::vector<float> y(static_cast<std::size_t>(n) * rows, NAN);
            matmul(w, x.data(), n, y.data(), &pool, path);
            if (roundsActivations(f, n, path)) {
                // Within what rounding x to int8 allows (checked in detail below).
                auto rounded = roundedProduct(w, exact, x, n, path);
                for (std::size_t i = 0; i < y.size(); ++i)
                    ASSERT_LE(std::fabs(y[i] - want[i]), rounded.bound[i] + 1e-4)
                        << formatName(f) << " n=" << n << " path " << toString(path) << " at " << i;
                continue;
            }
            double worst = 0;
            for (std::size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - want[i]));
            EXPECT_LT(worst, 2e-4) << formatName(f) << " n=" << n << " path " << toString(path);
        }
    }
}

// The integer products on every width, group size and ragged shape: rows off the 4-row tile,
// token counts off the 4- and 2-token tiles, column counts that end in half a 64-code chunk.
TEST_P(ProductKernels, IntegerBatchProductsComputeTheRoundedProduct) {
    const Format f = GetParam();
    if (f.format != WeightFormat::quantized) GTEST_SKIP() << "plain formats multiply in float";
    ThreadPool pool(4);
    struct Shape {
        int rows, cols;
    };
    std::vector<Shape> shapes{{37, 384}, {5, 256}, {1, 128}};
    if (f.scheme.groupSize == 32) shapes.push_back({9, 96}), shapes.push_back({6, 160});
    if (f.scheme.groupSize == 64) shapes.push_back({7, 192});
    double worstRelative = 0;
    for (auto [rows, cols] : shapes) {
        auto [w, exact] = makeMatrix(f, rows, cols, 7 + rows);
        for (int n : {2, 3, 4, 5, 7, 9, 16, 17, 33}) {
            auto x = randomValues(static_cast<std::size_t>(n) * cols, 1000 + n * cols);
            // One block of tiny values and one of zeros: the block scales must keep them apart.
            for (int j = 0; j < 32; ++j) x[j] *= 1e-3f, x[(n - 1) * cols + j] = 0.0f;
            auto want = exactProduct(exact, rows, cols, x, n);
            for (auto path : availablePaths()) {
                if (path == KernelPath::reference) continue;
                auto rounded = roundedProduct(w, exact, x, n, path);
                std::vector<float> y(static_cast<std::size_t>(n) * rows, NAN);
                matmul(w, x.data(), n, y.data(), &pool, path);
                for (std::size_t i = 0; i < y.size(); ++i) {
                    ASSERT_NEAR(y[i], rounded.value[i], 1e-5 * rounded.magnitude[i] + 1e-5)
                        << formatName(f) << " " << rows << "x" << cols << " n=" << n << " path " << toString(path)
                        << " token " << i / rows << " row " << i % rows;
                    worstRelative = std::max(worstRelative, std::fabs(y[i] - want[i]) / (rounded.magnitude[i] + 1e-9));
                }
            }
        }
    }
    // Rounding x to int8 costs well under a percent of the terms' total magnitude.
    EXPECT_LT(worstRelative, 0.01) << formatName(f);
}

TEST(ProductKernels, GatedProductMatchesTwoProductsAndTheActivation) {
    ThreadPool pool(3);
    for (const Format& f : {Format{WeightFormat::quantized, {4, 64}}, Format{WeightFormat::quantized, {6, 32}},
                            Format{WeightFormat::bf16, {}}}) {
        // 777 rows: many chunks, the last one ragged.
        auto [gate, ge] = makeMatrix(f, 777, 256, 1);
        auto [up, ue] = makeMatrix(f, 777, 256, 2);
        auto x = randomValues(256, 3);
        for (auto path : availablePaths())
            for (InPlaceActivation act : {InPlaceActivation{siluInPlace}, InPlaceActivation{geluTanhInPlace}}) {
                std::vector<float> g(777), u(777), fused(777, NAN);
                matvec(gate, x.data(), g.data(), &pool, path);
                matvec(up, x.data(), u.data(), &pool, path);
                act(g.data(), g.size());
                for (std::size_t i = 0; i < g.size(); ++i) g[i] *= u[i];
                matvecGated(gate, up, x.data(), fused.data(), act, &pool, path);
                // Chunks split rows differently from the separate products' (4-row and 1-row
                // kernels may round differently), hence a tolerance at float precision.
                for (std::size_t i = 0; i < g.size(); ++i)
                    ASSERT_NEAR(fused[i], g[i], 1e-5f * (1.0f + std::fabs(g[i])))
                        << formatName(f) << " " << toString(path) << " row " << i;
                // Batches (one tile of tokens, several, and a long one) take rows in the same tiles
                // of four as the separate products: the same floats.
                for (std::size_t n : {2, 4, 7, 20}) {
                    auto xs = randomValues(n * 256, 5 + n);
                    std::vector<float> gs(n * 777), us(n * 777), batch(n * 777, NAN), scratch(n * 777);
                    const ProductJob jobs[] = {{&gate, xs.data(), gs.data()}, {&up, xs.data(), us.data()}};
                    matmulMany(jobs, n, &pool, path);
                    act(gs.data(), gs.size());
                    for (std::size_t i = 0; i < gs.size(); ++i) gs[i] *= us[i];
                    matmulGated(gate, up, xs.data(), n, batch.data(), scratch.data(), act, &pool, path);
                    for (std::size_t i = 0; i < gs.size(); ++i)
                        ASSERT_EQ(batch[i], gs[i]) << formatName(f) << " " << toString(path) << " n " << n << " at " << i;
                }
            }
    }
    auto [small, se] = makeMatrix(Format{WeightFormat::bf16, {}}, 5, 256, 4);
    auto [other, oe] = makeMatrix(Format{WeightFormat::bf16, {}}, 6, 256, 4);
    std::vector<float> x(256, 1.0f), out(6);
    EXPECT_THROW(matvecGated(small, other, x.data(), out.data(), siluInPlace, nullptr), std::exception);
    std::vector<float> xs(2 * 256, 1.0f), outs(2 * 6), scratch(2 * 6);
    EXPECT_THROW(matmulGated(small, other, xs.data(), 2, outs.data(), scratch.data(), siluInPlace, nullptr), std::exception);
}

TEST(ProductKernels, ProductsSharingAnInputMatchSeparateProducts) {
    ThreadPool pool(3);
    auto [q, qe] = makeMatrix(Format{WeightFormat::quantized, {4, 64}}, 20, 256, 1);
    auto [k, ke] = makeMatrix(Format{WeightFormat::quantized, {6, 64}}, 9, 256, 2);
    auto [v, ve] = makeMatrix(Format{WeightFormat::quantized, {4, 32}}, 11, 256, 3);
    auto [b, be] = makeMatrix(Format{WeightFormat::bf16, {}}, 6, 256, 4);
    // Same width and scheme as q: the two share one preparation of x.
    auto [q2, q2e] = makeMatrix(Format{WeightFormat::quantized, {4, 64}}, 13, 256, 5);
    for (int n : {1, 3, 17}) {
        auto x = randomValues(static_cast<std::size_t>(n) * 256, 9);
        for (auto path : availablePaths()) {
            std::vector<std::vector<float>> together(5), alone(5);
            const Linear* ws[] = {&q, &k, &v, &b, &q2};
            std::vector<ProductJob> jobs;
            for (int i = 0; i < 5; ++i) {
                together[i].assign(static_cast<std::size_t>(n) * ws[i]->rows, NAN);
                alone[i].assign(together[i].size(), NAN);
                jobs.push_back({ws[i], x.data(), together[i].data()});
                matmul(*ws[i], x.data(), n, alone[i].data(), &pool, path);
            }
            matmulMany(jobs, n, &pool, path);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(together[i], alone[i]) << "job " << i << " n=" << n << " " << toString(path);
        }
    }
}

TEST_P(ProductKernels, DequantizedRowsMatchTheStoredValues) {
    const Format f = GetParam();
    auto [w, exact] = makeMatrix(f, 5, 384, 3);
    std::vector<float> row(384);
    for (int r : {0, 4}) {
        dequantizeRow(w, r, row.data());
        for (int j = 0; j < 384; ++j) {
            // bf16 scales times codes are exact in float; f32 ones round, where fused and separate
            // multiply-adds may differ in the last place of the product (values are about 0.5).
            if (f.wideScales)
                ASSERT_NEAR(row[j], exact[r * 384 + j], 1e-6) << formatName(f) << " row " << r << " col " << j;
            else
                ASSERT_EQ(row[j], exact[r * 384 + j]) << formatName(f) << " row " << r << " col " << j;
        }
    }
}

// Row tiles: 16 rows interleaved per tile, ragged last tiles, single tokens and batches off the
// 2-, 4- and 8-token passes, every group size and both scale widths. On every SIMD path (VNNI, and
// the byte products of AVX-512 BW and AVX2, which take 8-bit codes shifted) the products are the
// rounded product (single tokens rounded as finely as short batches); the reference path and
// exact float batches read the tiles as floats.
TEST_P(ProductKernels, RowTilesComputeTheRoundedProduct) {
    const Format f = GetParam();
    if (f.format != WeightFormat::quantized) GTEST_SKIP() << "only packed matrices are tiled";
    auto [plain, plainExact] = makeMatrix(f, 5, 2 * f.scheme.groupSize, 3);
    if (f.scheme.bits == 6) {
        EXPECT_FALSE(canTileRows(plain));
        EXPECT_FALSE(withRowTiles(plain, nullptr).rowTiles);
        return;
    }
    ThreadPool pool(4);
    const int gs = f.scheme.groupSize;
    struct Shape {
        int rows, cols;
    };
    for (auto [rows, cols] : {Shape{1, gs}, Shape{15, 3 * gs}, Shape{16, 384}, Shape{17, 2 * gs}, Shape{37, 384},
                              Shape{50, gs}}) {
        auto [w, exact] = makeMatrix(f, rows, cols, 40 + rows);
        const Linear tiled = withRowTiles(w, &pool);
        ASSERT_TRUE(tiled.rowTiles);
        EXPECT_EQ(tiled.storedBytes, (rows + 15) / 16 * 16 * (w.storedBytes / rows));
        for (int r : {0, rows / 2, rows - 1}) {
            std::vector<float> a(cols), b(cols);
            dequantizeRow(w, r, a.data());
            dequantizeRow(tiled, r, b.data());
            // The tiles dequantize fused; without a SIMD path the packed rows do not, and f32
            // scales times codes may then differ in the last place.
            if (f.wideScales && activeKernelPath() == KernelPath::reference)
                for (int j = 0; j < cols; ++j) ASSERT_NEAR(a[j], b[j], 1e-6) << formatName(f) << " row " << r;
            else
                ASSERT_EQ(a, b) << formatName(f) << " row " << r;
        }
        for (int n : {1, 2, 3, 4, 5, 8, 9, 16, 17, 33}) {
            auto x = randomValues(static_cast<std::size_t>(n) * cols, 500 + n * cols);
            for (int j = 0; j < 32; ++j) x[j] *= 1e-3f, x[(n - 1) * cols + j] = 0.0f;
            auto rounded = roundedProduct(w, exact, x, n, KernelPath::avx512vnni);
            auto want = exactProduct(exact, rows, cols, x, n);
            for (auto path : availablePaths())
                for (auto mode : {BatchArithmetic::integer, BatchArithmetic::exactFloat}) {
                    setBatchArithmetic(mode);
                    std::vector<float> y(static_cast<std::size_t>(n) * rows, NAN);
                    matmul(tiled, x.data(), n, y.data(), &pool, path);
                    setBatchArithmetic(BatchArithmetic::integer);
                    const bool integer = path != KernelPath::reference && mode == BatchArithmetic::integer;
                    for (std::size_t i = 0; i < y.size(); ++i) {
                        if (integer)
                            ASSERT_NEAR(y[i], rounded.value[i], 1e-5 * rounded.magnitude[i] + 1e-5)
                                << formatName(f) << " " << rows << "x" << cols << " n=" << n << " token " << i / rows
                                << " row " << i % rows;
                        else
                            ASSERT_NEAR(y[i], want[i], 2e-4)
                                << formatName(f) << " " << rows << "x" << cols << " n=" << n << " path "
                                << toString(path) << " row " << i % rows;
                    }
                }
        }
    }
}

// Tiled products in the decode step's shared regions (q/k/v, the gated MLP) match separate ones,
// also next to an untiled matrix in the same call, on every path.
TEST(ProductKernels, TiledProductsSharingAnInputMatchSeparateProducts) {
    ThreadPool pool(3);
    auto [g0, ge] = makeMatrix(Format{WeightFormat::quantized, {4, 64}}, 777, 256, 1);
    auto [u0, ue] = makeMatrix(Format{WeightFormat::quantized, {4, 64}}, 777, 256, 2);
    auto [k, ke] = makeMatrix(Format{WeightFormat::quantized, {6, 64}}, 9, 256, 3);
    const Linear gate = withRowTiles(g0, nullptr), up = withRowTiles(u0, nullptr);
    for (auto path : availablePaths())
        for (int n : {1, 3, 20}) {
            SCOPED_TRACE(std::string(toString(path)) + " n=" + std::to_string(n));
            auto x = randomValues(static_cast<std::size_t>(n) * 256, 7 + n);
            std::vector<float> g(777 * n), u(777 * n), kk(9 * n), g2(777 * n, NAN), u2(777 * n, NAN), k2(9 * n, NAN);
            matmul(gate, x.data(), n, g.data(), &pool, path);
            matmul(up, x.data(), n, u.data(), &pool, path);
            matmul(k, x.data(), n, kk.data(), &pool, path);
            std::vector<ProductJob> jobs{{&gate, x.data(), g2.data()}, {&k, x.data(), k2.data()}, {&up, x.data(), u2.data()}};
            matmulMany(jobs, n, &pool, path);
            EXPECT_EQ(g, g2);
            EXPECT_EQ(u, u2);
            EXPECT_EQ(kk, k2);
            // The gated MLP in one region: the products and the gating apart give the same floats.
            std::vector<float> fused(777 * n, NAN), scratch(777 * n, NAN);
            matmulGated(gate, up, x.data(), n, fused.data(), scratch.data(), siluInPlace, &pool, path);
            siluInPlace(g.data(), g.size());
            for (std::size_t i = 0; i < g.size(); ++i) ASSERT_EQ(fused[i], g[i] * u[i]) << "at " << i;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ProductKernels,
    ::testing::Values(Format{WeightFormat::f32, {}}, Format{WeightFormat::f16, {}}, Format{WeightFormat::bf16, {}},
                      Format{WeightFormat::quantized, {4, 32}}, Format{WeightFormat::quantized, {4, 64}},
                      Format{WeightFormat::quantized, {4, 128}}, Format{WeightFormat::quantized, {6, 32}},
                      Format{WeightFormat::quantized, {6, 64}}, Format{WeightFormat::quantized, {6, 128}},
                      Format{WeightFormat::quantized, {8, 32}}, Format{WeightFormat::quantized, {8, 64}},
                      Format{WeightFormat::quantized, {8, 128}}, Format{WeightFormat::quantized, {4, 64}, true},
                      Format{WeightFormat::quantized, {6, 64}, true}, Format{WeightFormat::quantized, {8, 32}, true}),
    [](const auto& info) { return formatName(info.param); });

TEST(ProductKernels, ColumnCountsOffTheVectorWidthUseTheTail) {
    // bf16 rows of 72 and 9 columns leave a remainder after 16- and 8-wide steps.
    for (int cols : {72, 9}) {
        auto [w, exact] = makeMatrix(Format{WeightFormat::bf16, {}}, 6, cols, 5);
        auto x = randomValues(static_cast<std::size_t>(3) * cols, 6);
        auto want = exactProduct(exact, 6, cols, x, 3);
        for (auto path : availablePaths()) {
            std::vector<float> y(18);
            matmul(w, x.data(), 3, y.data(), nullptr, path);
            for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-4) << cols << " " << toString(path);
            matvec(w, x.data(), y.data(), nullptr, path);
            for (int i = 0; i < 6; ++i) EXPECT_NEAR(y[i], want[i], 1e-4) << cols << " " << toString(path);
        }
    }
}

TEST(Rope, ProportionalRotatesOnlyTheLeadingPairsWithFullHeadExponents) {
    const int hd = 16;
    auto scheme = RopeFrequencies::proportional(hd, 4, 10000.0f); // 2 rotated pairs: (0, 8) and (1, 9)
    std::vector<float> head(hd);
    for (int i = 0; i < hd; ++i) head[i] = static_cast<float>(i + 1);
    auto original = head;
    applyRope(head.data(), 3, scheme);
    for (int i : {2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(head[i], original[i]) << i;
    // Pair 1 turns with 10000^(-2/16), not 10000^(-2/4) as a small rotating head would.
    const double angle = 3.0 * std::pow(10000.0, -2.0 / 16.0);
    EXPECT_NEAR(head[1], original[1] * std::cos(angle) - original[9] * std::sin(angle), 1e-5);
    EXPECT_NEAR(head[9], original[9] * std::cos(angle) + original[1] * std::sin(angle), 1e-5);
}

TEST(Rope, PartialRotatesTheFirstDimsAsASmallHead) {
    auto scheme = RopeFrequencies::partial(16, 8, 10000.0f);
    std::vector<float> head(16, 1.0f);
    applyRope(head.data(), 5, scheme);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(head[i], 1.0f);
    const double angle = 5.0 * std::pow(10000.0, -2.0 / 8.0); // pair (1, 5)
    EXPECT_NEAR(head[1], std::cos(angle) - std::sin(angle), 1e-5);
    EXPECT_NEAR(head[5], std::cos(angle) + std::sin(angle), 1e-5);
}

TEST(Attention, SlidingWindowAndGroupedHeadsMatchADirectComputation) {
    // Head dims off the vector width (8, 24) and across the 128-dim register blocks (272); key
    // counts that are not multiples of the four keys scored at once; histories longer than the
    // blocks of keys that queries share (75 positions), with windows that start each query's keys
    // elsewhere. A query's output must not depend on which queries it was taken with: the last
    // token alone, as a decode step takes it, gives the same floats.
    const int heads = 4, kvHeads = 2, n = 3;
    const KernelPath before = activeKernelPath();
    for (auto path : availablePaths())
        for (int positions : {11, 75})
            for (int hd : {8, 24, 128, 272}) {
                setActiveKernelPath(path);
                auto q = randomValues(static_cast<std::size_t>(n) * heads * hd, 1);
                auto k = randomValues(static_cast<std::size_t>(positions) * kvHeads * hd, 2, 0.2f);
                auto v = randomValues(static_cast<std::size_t>(positions) * kvHeads * hd, 3);
                // The same keys and values head by head, as the cache keeps them, with room for more
                // positions than are held.
                const std::size_t capacity = positions + 5, headStride = capacity * hd;
                std::vector<float> kHeads(kvHeads * headStride, NAN), vHeads(kvHeads * headStride, NAN);
                for (int j = 0; j < positions; ++j)
                    for (int g = 0; g < kvHeads; ++g)
                        for (int d = 0; d < hd; ++d) {
                            kHeads[g * headStride + j * hd + d] = k[(j * kvHeads + g) * hd + d];
                            vHeads[g * headStride + j * hd + d] = v[(j * kvHeads + g) * hd + d];
                        }
                for (int win : {0, 3, 40})
                    for (bool byHead : {false, true}) {
                        const std::string where = std::string(toString(path)) + " positions " + std::to_string(positions) +
                                                  " hd " + std::to_string(hd) + " window " + std::to_string(win) +
                                                  " by head " + std::to_string(byHead);
                        AttentionShape scheme{heads, kvHeads, hd, 0.3f, win, 0.0f, byHead ? headStride : 0};
                        const float* keys = byHead ? kHeads.data() : k.data();
                        const float* values = byHead ? vHeads.data() : v.data();
                        std::vector<float> out(q.size());
                        ThreadPool pool(2);
                        attention(q.data(), keys, values, n, positions - n, scheme, out.data(), &pool);
                        for (int t = 0; t < n; ++t)
                            for (int h = 0; h < heads; ++h) {
                                const int pos = positions - n + t, g = h / (heads / kvHeads);
                                const int lo = win ? std::max(0, pos - win + 1) : 0;
                                std::vector<double> w;
                                double sum = 0;
                                for (int j = lo; j <= pos; ++j) {
                                    double s = 0;
                                    for (int d = 0; d < hd; ++d)
                                        s += q[(t * heads + h) * hd + d] * k[(j * kvHeads + g) * hd + d];
                                    w.push_back(std::exp(0.3 * s));
                                    sum += w.back();
                                }
                                for (int d = 0; d < hd; ++d) {
                                    double o = 0;
                                    for (int j = lo; j <= pos; ++j) o += w[j - lo] / sum * v[(j * kvHeads + g) * hd + d];
                                    ASSERT_NEAR(out[(t * heads + h) * hd + d], o, 1e-5) << where << " t " << t << " h " << h;
                                }
                            }
                        const std::size_t last = static_cast<std::size_t>(n - 1) * heads * hd;
                        std::vector<float> alone(static_cast<std::size_t>(heads) * hd);
                        attention(q.data() + last, keys, values, 1, positions - 1, scheme, alone.data(), &pool);
                        for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(alone[i], out[last + i]) << where << " " << i;
                    }
            }
    setActiveKernelPath(before);
}

TEST(KVCacheLayout, HeadsKeepTheirPositionsInOrderAcrossGrowthAndTrimming) {
    // Appends of several sizes, the middle one past the first capacity and a trim in between: every
    // head's rows must read back in position order from its own block, and a shared layer sees
    // its source's.
    const int kvHeads = 3, hd = 4;
    KVCache cache({{kvHeads, hd, -1}, {kvHeads, hd, 0}});
    std::vector<float> wantKeys, wantValues; // rows of kvHeads * hd per position, as appended
    auto appendRows = [&](int n) {
        std::vector<float> k(static_cast<std::size_t>(n) * kvHeads * hd), v(k.size());
        for (std::size_t i = 0; i < k.size(); ++i) {
            k[i] = static_cast<float>(wantKeys.size() + i);
            v[i] = -k[i];
        }
        cache.append(0, k.data(), v.data(), static_cast<std::size_t>(n));
        wantKeys.insert(wantKeys.end(), k.begin(), k.end());
        wantValues.insert(wantValues.end(), v.begin(), v.end());
    };
    auto check = [&](const char* when) {
        const std::size_t positions = wantKeys.size() / (kvHeads * hd);
        ASSERT_EQ(cache.offset(), positions) << when;
        for (std::size_t layer : {0, 1})
            for (std::size_t p = 0; p < positions; ++p)
                for (int h = 0; h < kvHeads; ++h)
                    for (int d = 0; d < hd; ++d) {
                        const std::size_t at = h * cache.headStride(layer) + p * hd + d;
                        const std::size_t row = (p * kvHeads + h) * hd + d;
                        ASSERT_EQ(cache.keys(layer)[at], wantKeys[row]) << when << " layer " << layer << " p " << p;
                        ASSERT_EQ(cache.values(layer)[at], wantValues[row]) << when << " layer " << layer << " p " << p;
                    }
    };
    appendRows(5);
    check("first append");
    appendRows(70);
    check("grown past the first capacity");
    EXPECT_GE(cache.headStride(0), 75u * hd);
    EXPECT_EQ(cache.trim(10), 10u);
    wantKeys.resize(65 * kvHeads * hd);
    wantValues.resize(wantKeys.size());
    appendRows(80);
    check("trimmed, then grown again");
    EXPECT_THROW(cache.append(1, wantKeys.data(), wantValues.data(), 1), ModelError);
}

TEST(Activations, MatchTheirDefinitions) {
    std::vector<float> x = {-3.0f, -0.5f, 0.0f, 0.7f, 4.0f};
    std::vector<float> wide = {-9.0f, -3.0f, -0.5f, 0.0f, 0.7f, 4.0f, 12.0f};
    auto s = wide, g = wide, c = wide;
    siluInPlace(s.data(), s.size());
    geluTanhInPlace(g.data(), g.size());
    softCapInPlace(c.data(), c.size(), 2.0f);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        double v = wide[i];
        EXPECT_NEAR(s[i], v / (1 + std::exp(-v)), 1e-6);
        // 0.5 v (1 + tanh(z)) = v / (1 + exp(-2z)), which keeps its digits for large negative v
        // (the tanh form cancels to zero even in double). There the value is tiny and checked
        // relatively, at what the float rounding of z allows once exp magnifies it.
        const double z = std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v);
        const double gelu = v / (1 + std::exp(-2 * z));
        EXPECT_NEAR(g[i], gelu, v < -4 ? 1e-5 * std::fabs(gelu) : 1e-6) << v;
        EXPECT_NEAR(c[i], 2.0 * std::tanh(v / 2.0), 1e-6);
    }
    std::vector<float> normed(5);
    std::vector<float> weight = {1, 2, 1, 1, 0.5f};
    rmsNorm(x.data(), weight.data(), normed.data(), 5, 0.0f);
    double ms = 0;
    for (float v : x) ms += v * v;
    ms /= 5;
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(normed[i], x[i] / std::sqrt(ms) * weight[i], 1e-5);
}

TEST(KernelPaths, TheActivePathCanBeSwitchedOnlyToAvailableOnes) {
    const KernelPath before = activeKernelPath();
    EXPECT_EQ(before, detectedKernelPath());
    setActiveKernelPath(KernelPath::reference);
    EXPECT_EQ(activeKernelPath(), KernelPath::reference);
    setActiveKernelPath(before);
    if (!isAvailable(KernelPath::avx512vnni)) {
        EXPECT_THROW(setActiveKernelPath(KernelPath::avx512vnni), std::exception);
    }
}

TEST(ThreadPoolTest, TheEnvironmentChoosesTheDefaultCountOnlyWithAValidOne) {
    EXPECT_EQ(ThreadPool::parseThreadCount("8"), 8u);
    EXPECT_EQ(ThreadPool::parseThreadCount("1024"), 1024u);
    for (const char* bad : {"", "0", "-4", "8 ", "1e3", "1025", "99999999999999999999", "eight"})
        EXPECT_EQ(ThreadPool::parseThreadCount(bad), std::nullopt) << "'" << bad << "'";
    EXPECT_EQ(ThreadPool::parseThreadCount(nullptr), std::nullopt);

    const char* before = std::getenv("CORVEL_THREADS");
    const std::string saved = before ? before : "";
    setenv("CORVEL_THREADS", "5", 1);
    EXPECT_EQ(ThreadPool::defaultThreadCount(), 5u);
    EXPECT_EQ(ThreadPool().threadCount(), 5u);
    setenv("CORVEL_THREADS", "lots", 1);
    EXPECT_GE(ThreadPool::defaultThreadCount(), 1u);
    EXPECT_LE(ThreadPool::defaultThreadCount(), 24u);
    if (before)
        setenv("CORVEL_THREADS", saved.c_str(), 1);
    else
        unsetenv("CORVEL_THREADS");
}

TEST(ThreadPoolTest, EveryIndexRunsExactlyOnceAcrossManyCalls) {
    // Back-to-back jobs of changing sizes: a worker late from one job must never run a chunk of
    // the next.
    ThreadPool pool(8);
    EXPECT_EQ(pool.threadCount(), 8u);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t count = 1 + static_cast<std::size_t>((round * 37) % 300);
        std::vector<std::atomic<int>> hits(count);
        pool.parallelFor(count, 1 + round % 3, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
    }
    // A small job right before a large one: a late claim on the small job's ticket lands past its
    // count but below the next one's, and must not run there.
    std::vector<std::atomic<int>> hits(4096);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t count = round % 2 ? hits.size() : 3;
        for (std::size_t i = 0; i < count; ++i) hits[i].store(0, std::memory_order_relaxed);
        pool.parallelFor(count, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
    }
}

TEST(ProductKernels, BatchedProductsMatchSeparateOnes) {
    ThreadPool pool(4);
    auto [a, ea] = makeMatrix(Format{WeightFormat::quantized, {6, 64}}, 21, 128, 1);
    auto [b, eb] = makeMatrix(Format{WeightFormat::bf16, {}}, 7, 128, 2);
    auto [c, ec] = makeMatrix(Format{WeightFormat::quantized, {4, 32}}, 50, 128, 3);
    auto x = randomValues(128, 9);
    std::vector<float> ya(21), yb(7), yc(50), sa(21), sb(7), sc(50);
    const ProductJob jobs[] = {{&a, x.data(), ya.data()}, {&b, x.data(), yb.data()}, {&c, x.data(), yc.data()}};
    matvecMany(jobs, &pool);
    matvec(a, x.data(), sa.data(), nullptr);
    matvec(b, x.data(), sb.data(), nullptr);
    matvec(c, x.data(), sc.data(), nullptr);
    EXPECT_EQ(ya, sa);
    EXPECT_EQ(yb, sb);
    EXPECT_EQ(yc, sc);
}

} // namespace
