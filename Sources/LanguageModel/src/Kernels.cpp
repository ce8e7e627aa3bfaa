// Kernel dispatch, the scalar reference path, and the kernels that are not bandwidth critical.
#include "LanguageModel/Kernels.hpp"

#include "KernelsInternal.hpp"
#include "RowTiles.hpp"
#include "ModelErrors/Errors.hpp"
#include "LanguageModel/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace corvel::lm {

namespace detail {
namespace {

float plainElement(const Linear& w, std::size_t row, std::size_t j) {
    const std::byte* p = w.data + row * w.rowBytes;
    switch (w.format) {
    case WeightFormat::f32: {
        float v;
        std::memcpy(&v, p + 4 * j, 4);
        return v;
    }
    case WeightFormat::f16: {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * j, 2);
        return f16ToFloat(v);
    }
    case WeightFormat::bf16: {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * j, 2);
        return bf16ToFloat(v);
    }
    case WeightFormat::quantized: break;
    }
    std::size_t g = row * static_cast<std::size_t>(w.groupsPerRow()) + j / w.scheme.groupSize;
    if (w.rowTiles) {
        int shift = 0;
        const std::size_t at = TileGeometry(w).codeOffset(row, j, w.scheme.bits, w.scheme.groupSize, shift);
        const unsigned code = (static_cast<unsigned>(w.data[at]) >> shift) & ((1u << w.scheme.bits) - 1u);
        return w.scaleAt(g) * static_cast<float>(code) + w.biasAt(g);
    }
    const auto* row8 = reinterpret_cast<const std::uint8_t*>(p);
    return w.scaleAt(g) * static_cast<float>(unpackCode(row8, w.scheme.bits, static_cast<int>(j))) + w.biasAt(g);
}

void refMatvecRows(const Linear& w, const float* x, const float*, float* y, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
        double acc = 0;
        for (std::size_t j = 0; j < static_cast<std::size_t>(w.cols); ++j) acc += plainElement(w, r, j) * x[j];
        y[r] = static_cast<float>(acc);
    }
}

void refDequantRows(const Linear& w, std::size_t r0, std::size_t count, float* out) {
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t j = 0; j < static_cast<std::size_t>(w.cols); ++j)
            out[r * w.cols + j] = plainElement(w, r0 + r, j);
}

void refGemmTile(const float* w, std::size_t rows, const float* x, std::size_t n, std::size_t cols, float* y,
                 std::size_t ldy) {
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t r = 0; r < rows; ++r) {
            double acc = 0;
            for (std::size_t j = 0; j < cols; ++j) acc += w[r * cols + j] * x[t * cols + j];
            y[t * ldy + r] = static_cast<float>(acc);
        }
}

float refDot(const float* a, const float* b, std::size_t n) {
    double acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc += a[i] * b[i];
    return static_cast<float>(acc);
}

void refAxpy(float a, const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void refScores(const float* q, const float* keys, std::size_t stride, std::size_t count, std::size_t hd, float* out);
void refWeightedSum(const float* p, const float* values, std::size_t stride, std::size_t count, std::size_t hd,
                    float* out);

} // namespace

const PathKernels referenceKernels{refMatvecRows, refDequantRows, refGemmTile,    refDot,  refAxpy,
                                   nullptr,       refScores,      refWeightedSum, nullptr, nullptr};

void genericScores(const PathKernels& k, const float* q, const float* keys, std::size_t stride, std::size_t count,
                   std::size_t hd, float* out) {
    for (std::size_t j = 0; j < count; ++j) out[j] = k.dot(q, keys + j * stride, hd);
}

void genericWeightedSum(const PathKernels& k, const float* p, const float* values, std::size_t stride,
                        std::size_t count, std::size_t hd, float* out) {
    for (std::size_t j = 0; j < count; ++j) k.axpy(p[j], values + j * stride, out, hd);
}

namespace {
void refScores(const float* q, const float* keys, std::size_t stride, std::size_t count, std::size_t hd, float* out) {
    genericScores(referenceKernels, q, keys, stride, count, hd, out);
}
void refWeightedSum(const float* p, const float* values, std::size_t stride, std::size_t count, std::size_t hd,
                    float* out) {
    genericWeightedSum(referenceKernels, p, values, stride, count, hd, out);
}
} // namespace

} // namespace detail

namespace {

const detail::PathKernels& kernelsFor(KernelPath path) {
    switch (path) {
    case KernelPath::avx512vnni: return detail::avx512VnniKernels;
    case KernelPath::avx512: return detail::avx512Kernels;
    case KernelPath::avx2: return detail::avx2Kernels;
    case KernelPath::reference: break;
    }
    return detail::referenceKernels;
}

KernelPath detect() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("fma"))
        return __builtin_cpu_supports("avx512vnni") ? KernelPath::avx512vnni : KernelPath::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return KernelPath::avx2;
#endif
    return KernelPath::reference;
}

std::atomic<KernelPath>& activePath() {
    static std::atomic<KernelPath> path{detect()};
    return path;
}

// Tiled matrices are multiplied by their path's tiled kernels; every other route (a path without
// them, exact float batches) reads them through the reference path.
KernelPath pathFor(const Linear& w, KernelPath path) { return w.rowTiles ? KernelPath::reference : path; }

bool tiledProduct(const Linear& w, KernelPath path) {
    return w.rowTiles && kernelsFor(path).tiledGemm && batchArithmetic() == BatchArithmetic::integer;
}

void checkShapes(const Linear& w) {
    if (w.empty() || !w.data) throw ModelError("product with an empty weight matrix");
}

} // namespace

std::string_view toString(KernelPath path) {
    switch (path) {
    case KernelPath::reference: return "reference";
    case KernelPath::avx2: return "avx2";
    case KernelPath::avx512: return "avx512";
    case KernelPath::avx512vnni: return "avx512vnni";
    }
    return "?";
}

KernelPath detectedKernelPath() {
    static const KernelPath path = detect();
    return path;
}

bool isAvailable(KernelPath path) {
    return static_cast<int>(path) <= static_cast<int>(detectedKernelPath());
}

KernelPath activeKernelPath() { return activePath().load(std::memory_order_relaxed); }

namespace {
std::atomic<BatchArithmetic>& batchMode() {
    static std::atomic<BatchArithmetic> mode{BatchArithmetic::integer};
    return mode;
}
} // namespace

BatchArithmetic batchArithmetic() { return batchMode().load(std::memory_order_relaxed); }
void setBatchArithmetic(BatchArithmetic mode) { batchMode().store(mode); }

void setActiveKernelPath(KernelPath path) {
    if (!isAvailable(path)) throw ModelError("kernel path " + std::string(toString(path)) + " is not available on this CPU");
    activePath().store(path);
}

namespace {

// What a SIMD row kernel needs besides the matrix: per-group sums of x, and for 4-bit codes x
// split per block of 32 into its even and odd entries (the kernels read low and high nibbles).
struct PreparedInput {
    const float* x = nullptr;
    std::vector<float> groupSums;
    std::vector<float> split;
};

// The prepared inputs of one product call, kept per thread so that a decode step's many products
// reuse their buffers instead of allocating them.
std::vector<PreparedInput>& preparedInputs(std::size_t count) {
    thread_local std::vector<PreparedInput> inputs;
    if (inputs.size() < count) inputs.resize(count);
    return inputs;
}

// How a product needs its x laid out: 4 and 6 for the splits below, 0 for x as it is.
int inputLayout(const Linear& w, KernelPath path) {
    if (w.scheme.bits == 4 && path != KernelPath::reference) return 4;
    if (w.scheme.bits == 6 && w.scheme.groupSize >= 64 && (path == KernelPath::avx512 || path == KernelPath::avx512vnni))
        return 6;
    return 0;
}

// Products over the same x that need the same preparation (q/k/v, gate/up) share one.
bool samePreparation(const Linear& a, const Linear& b, KernelPath path) {
    if (a.format != WeightFormat::quantized || b.format != WeightFormat::quantized) return a.format == b.format;
    return a.cols == b.cols && a.scheme.groupSize == b.scheme.groupSize &&
           inputLayout(a, pathFor(a, path)) == inputLayout(b, pathFor(b, path));
}

// x per block of 32 as its 16 even entries, then its 16 odd ones.
void splitEvenOdd(const float* x, float* out, std::size_t cols) {
    for (std::size_t b = 0; b < cols; b += 32) {
#if defined(__SSE2__)
        for (std::size_t i = 0; i < 32; i += 8) {
            const __m128 lo = _mm_loadu_ps(x + b + i), hi = _mm_loadu_ps(x + b + i + 4);
            _mm_storeu_ps(out + b + i / 2, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(out + b + 16 + i / 2, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        }
#else
        for (std::size_t i = 0; i < 16; ++i) {
            out[b + i] = x[b + 2 * i];
            out[b + 16 + i] = x[b + 2 * i + 1];
        }
#endif
    }
}

void prepareInput(const Linear& w, const float* x, KernelPath path, PreparedInput& in) {
    path = pathFor(w, path);
    in.x = x;
    if (w.format != WeightFormat::quantized) return;
    const int gs = w.scheme.groupSize;
    in.groupSums.resize(w.groupsPerRow());
    for (std::size_t g = 0; g < in.groupSums.size(); ++g) {
        // Eight running sums (a group is a multiple of 32 values) instead of one dependent chain.
        float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const float* xg = x + g * gs;
        for (int i = 0; i < gs; i += 8)
            for (int k = 0; k < 8; ++k) part[k] += xg[i + k];
        in.groupSums[g] = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    }
    switch (inputLayout(w, path)) {
    case 4:
        in.split.resize(w.cols);
        splitEvenOdd(x, in.split.data(), static_cast<std::size_t>(w.cols));
        in.x = in.split.data();
        break;
    case 6:
        // The AVX-512 6-bit kernel reads 64 codes as four registers of codes 16L + 4r + k: runs
        // of four x values change places.
        in.split.resize(w.cols);
        for (int b = 0; b < w.cols; b += 64)
            for (int r = 0; r < 4; ++r)
                for (int lane = 0; lane < 4; ++lane)
                    std::memcpy(in.split.data() + b + 16 * r + 4 * lane, x + b + 16 * lane + 4 * r, 4 * sizeof(float));
        in.x = in.split.data();
        break;
    default:
        break;
    }
}

// x rounded for the tiled kernels (column order), on the pool when the batch is long.
void roundForTiles(const float* x, std::size_t n, const Linear& w, detail::QuantizedBatch& b, ThreadPool* pool,
                   KernelPath path) {
    b.n = n;
    b.cols = static_cast<std::size_t>(w.cols);
    b.groupSize = static_cast<std::size_t>(w.scheme.groupSize);
    b.bits = 8;
    b.precise = n <= kPreciseBatchTokens;
    b.values.resize(n * b.cols);
    b.residuals.resize(b.precise ? n * b.cols : 0);
    b.blockScales.resize(n * b.cols / 32);
    b.blockUnits.resize(n * b.cols / 32);
    b.groupSums.resize(n * b.cols / b.groupSize);
    const auto round = kernelsFor(path).roundTiles;
    if (pool && n > 8)
        pool->parallelFor(n, 1, [&](std::size_t t0, std::size_t t1) { round(x, t0, t1, b); });
    else
        round(x, 0, n, b);
}

// Products of tiled matrices with n tokens in one parallel region over their tiles; jobs over the
// same x share its rounding (q/k/v, gate/up).
void tiledProducts(std::span<const ProductJob> jobs, std::size_t n, ThreadPool* pool, KernelPath path) {
    const auto& kernels = kernelsFor(path);
    // Kept per calling thread: a decode step's many products reuse the buffers. (The workers
    // reach them through this reference, not through their own thread_local.)
    thread_local std::vector<detail::QuantizedBatch> callerBatches;
    std::vector<detail::QuantizedBatch>& batches = callerBatches;
    std::vector<std::size_t> batchOf(jobs.size());
    std::vector<std::size_t> firstTile(jobs.size() + 1, 0);
    std::size_t used = 0, bytes = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Linear& w = *jobs[j].w;
        batchOf[j] = used;
        for (std::size_t i = 0; i < j; ++i)
            if (jobs[i].x == jobs[j].x && jobs[i].w->cols == w.cols && jobs[i].w->scheme.groupSize == w.scheme.groupSize) {
                batchOf[j] = batchOf[i];
                break;
            }
        if (batchOf[j] == used) {
            if (batches.size() <= used) batches.resize(used + 1);
            roundForTiles(jobs[j].x, n, w, batches[used], pool, path);
            ++used;
        }
        const detail::TileGeometry geo(w);
        firstTile[j + 1] = firstTile[j] + geo.tiles;
        bytes += geo.tiles * geo.tileBytes;
    }
    auto body = [&](std::size_t b, std::size_t e) {
        std::size_t j = std::upper_bound(firstTile.begin(), firstTile.end(), b) - firstTile.begin() - 1;
        while (b < e) {
            const std::size_t end = std::min(e, firstTile[j + 1]);
            kernels.tiledGemm(*jobs[j].w, batches[batchOf[j]], jobs[j].y, static_cast<std::size_t>(jobs[j].w->rows),
                              b - firstTile[j], end - firstTile[j]);
            b = end;
            ++j;
        }
    };
    // A few tokens read the weights about once: chunks of ~32 KiB of weights. Long batches are
    // bound by arithmetic, where single tiles balance the threads better.
    const std::size_t tiles = firstTile.back();
    const std::size_t tileBytes = std::max<std::size_t>(1, bytes / std::max<std::size_t>(1, tiles));
    const std::size_t minTiles = std::max<std::size_t>(1, (32u << 10) / tileBytes / n);
    if (pool)
        pool->parallelFor(tiles, minTiles, body);
    else
        body(0, tiles);
}

// Splits off the jobs that run on the tiled kernels and runs them; returns the others.
std::vector<ProductJob> runTiledJobs(std::span<const ProductJob> jobs, std::size_t n, ThreadPool* pool,
                                     KernelPath path) {
    std::vector<ProductJob> tiled, rest;
    for (const auto& j : jobs) (tiledProduct(*j.w, path) ? tiled : rest).push_back(j);
    if (!tiled.empty()) tiledProducts(tiled, n, pool, path);
    return rest;
}

// Gate and up products that tiledGated can take together.
bool tiledPair(const Linear& gate, const Linear& up, KernelPath path) {
    return tiledProduct(gate, path) && tiledProduct(up, path) && gate.scheme.groupSize == up.scheme.groupSize;
}

// Gate and up products of tiled matrices with the activation and the gating in one parallel
// region: each chunk of tiles multiplies both matrices for every token and gates its rows, the
// same floats as the two products and the gating apart. upOut takes the up products (n x rows),
// or, when null, each thread keeps its own rows (one token).
void tiledGated(const Linear& gate, const Linear& up, const float* x, std::size_t n, float* out, float* upOut,
                InPlaceActivation act, ThreadPool* pool, KernelPath path) {
    thread_local detail::QuantizedBatch callerRounded;
    detail::QuantizedBatch& rounded = callerRounded; // the workers read the caller's
    roundForTiles(x, n, gate, rounded, pool, path);
    const detail::TileGeometry geo(gate);
    const auto& kernels = kernelsFor(path);
    const std::size_t rows = static_cast<std::size_t>(gate.rows);
    auto body = [&](std::size_t b, std::size_t e) {
        thread_local std::vector<float> upRows;
        float* u = upOut;
        if (!u) {
            upRows.resize(rows);
            u = upRows.data();
        }
        kernels.tiledGemm(gate, rounded, out, rows, b, e);
        kernels.tiledGemm(up, rounded, u, rows, b, e);
        const std::size_t r0 = b * detail::kTileRows, r1 = std::min(e * detail::kTileRows, rows);
        for (std::size_t t = 0; t < n; ++t) {
            float* g = out + t * rows;
            act(g + r0, r1 - r0);
            for (std::size_t i = r0; i < r1; ++i) g[i] *= u[t * rows + i];
        }
    };
    // As the separate products: chunks of ~32 KiB of both matrices' weights per token.
    const std::size_t minTiles = std::max<std::size_t>(1, (32u << 10) / (2 * geo.tileBytes) / n);
    if (pool)
        pool->parallelFor(geo.tiles, minTiles, body);
    else
        body(0, geo.tiles);
}

} // namespace

bool prefersRowTiles() { return kernelsFor(activeKernelPath()).tiledGemm != nullptr; }

void matvec(const Linear& w, const float* x, float* y, ThreadPool* pool, KernelPath path) {
    ProductJob job{&w, x, y};
    matvecMany(std::span(&job, 1), pool, path);
}

void matvecMany(std::span<const ProductJob> allJobs, ThreadPool* pool, KernelPath path) {
    for (const auto& j : allJobs) checkShapes(*j.w);
    const std::vector<ProductJob> rest = runTiledJobs(allJobs, 1, pool, path);
    if (rest.empty()) return;
    std::span<const ProductJob> jobs(rest);
    std::vector<PreparedInput>& owned = preparedInputs(jobs.size());
    std::vector<const PreparedInput*> inputs(jobs.size(), nullptr);
    std::vector<std::size_t> firstRow(jobs.size() + 1, 0);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        checkShapes(*jobs[j].w);
        for (std::size_t i = 0; i < j && !inputs[j]; ++i)
            if (jobs[i].x == jobs[j].x && samePreparation(*jobs[i].w, *jobs[j].w, path)) inputs[j] = inputs[i];
        if (!inputs[j]) {
            prepareInput(*jobs[j].w, jobs[j].x, path, owned[j]);
            inputs[j] = &owned[j];
        }
        firstRow[j + 1] = firstRow[j] + static_cast<std::size_t>(jobs[j].w->rows);
    }
    // Rows of all products form one index space; a chunk may span two products.
    auto body = [&](std::size_t b, std::size_t e) {
        std::size_t j = std::upper_bound(firstRow.begin(), firstRow.end(), b) - firstRow.begin() - 1;
        while (b < e) {
            std::size_t end = std::min(e, firstRow[j + 1]);
            kernelsFor(pathFor(*jobs[j].w, path))
                .matvecRows(*jobs[j].w, inputs[j]->x, inputs[j]->groupSums.data(), jobs[j].y, b - firstRow[j],
                            end - firstRow[j]);
            b = end;
            ++j;
        }
    };
    // Chunks of at least ~32 KiB of weights: narrow matrices otherwise split into so many tiny
    // chunks that claiming them costs more than reading them.
    std::size_t bytes = 0;
    for (const auto& j : jobs) bytes += static_cast<std::size_t>(j.w->rows) * j.w->rowBytes;
    const std::size_t rowBytes = std::max<std::size_t>(1, bytes / std::max<std::size_t>(1, firstRow.back()));
    const std::size_t minRows = std::max<std::size_t>(16, (32u << 10) / rowBytes);
    if (pool)
        pool->parallelFor(firstRow.back(), minRows, body);
    else
        body(0, firstRow.back());
}

void matvecGated(const Linear& gate, const Linear& up, const float* x, float* out, InPlaceActivation act,
                 ThreadPool* pool, KernelPath path) {
    checkShapes(gate);
    checkShapes(up);
    if (gate.rows != up.rows || gate.cols != up.cols) throw ModelError("gate and up products differ in shape");
    if (tiledPair(gate, up, path)) return tiledGated(gate, up, x, 1, out, nullptr, act, pool, path);
    const auto& gateKernels = kernelsFor(pathFor(gate, path));
    const auto& upKernels = kernelsFor(pathFor(up, path));
    std::vector<PreparedInput>& inputs = preparedInputs(2);
    const PreparedInput& gateIn = inputs[0];
    prepareInput(gate, x, path, inputs[0]);
    const bool shared = samePreparation(gate, up, path);
    if (!shared) prepareInput(up, x, path, inputs[1]);
    const PreparedInput& upIn = shared ? inputs[0] : inputs[1];
    auto body = [&](std::size_t b, std::size_t e) {
        thread_local std::vector<float> upRows;
        upRows.resize(static_cast<std::size_t>(up.rows));
        gateKernels.matvecRows(gate, gateIn.x, gateIn.groupSums.data(), out, b, e);
        upKernels.matvecRows(up, upIn.x, upIn.groupSums.data(), upRows.data(), b, e);
        act(out + b, e - b);
        for (std::size_t i = b; i < e; ++i) out[i] *= upRows[i];
    };
    // As in matvecMany: chunks of at least ~32 KiB of weights (both matrices' rows).
    const std::size_t rowBytes = std::max<std::size_t>(1, gate.rowBytes + up.rowBytes);
    const std::size_t minRows = std::max<std::size_t>(16, (32u << 10) / rowBytes);
    if (pool)
        pool->parallelFor(static_cast<std::size_t>(gate.rows), minRows, body);
    else
        body(0, static_cast<std::size_t>(gate.rows));
}

namespace {

// Rounds n rows of x to int8 per block of 32, in the order the integer kernels unpack `bits`-bit
// codes, with the exact float sum of every group; `precise` adds the rounded residual, or with
// `wide` rounds once to 16 bits instead (see QuantizedBatch).
void quantizeBatch(const float* x, std::size_t n, std::size_t cols, std::size_t groupSize, int bits, bool precise,
                   bool wide, detail::QuantizedBatch& out, ThreadPool* pool) {
    wide = wide && precise;
    out.n = n;
    out.cols = cols;
    out.groupSize = groupSize;
    out.bits = bits;
    out.precise = precise;
    out.wide = wide;
    const std::size_t blocks = cols / 32;
    const std::size_t groups = cols / groupSize;
    out.values.resize(wide ? 0 : n * cols);
    out.residuals.resize(precise && !wide ? n * cols : 0);
    out.blockScales.resize(n * blocks);
    const std::size_t chunks = (blocks + 1) / 2;
    if (wide)
        out.wideValues.assign(n * chunks * 64, 0); // a ragged row's missing block stays zero
    else
        out.wideValues.clear();
    out.laneScales.assign(n * chunks * 16, 0.0f);
    out.groupSums.resize(n * groups);
    out.roundedGroupSums.resize(n * groups);
    auto roundToInt = [](float r) { return static_cast<int>(r + (r >= 0 ? 0.5f : -0.5f)); };
    auto store = [bits](const std::int8_t* q, std::int8_t* dst) {
        if (bits == 4) {
            for (int i = 0; i < 16; ++i) {
                dst[i] = q[2 * i];
                dst[16 + i] = q[2 * i + 1];
            }
        } else {
            std::memcpy(dst, q, 32);
        }
    };
    // One unit of work is one group of one token: its sums and its blocks are written by one thread.
    const std::size_t blocksPerGroup = groupSize / 32;
    auto body = [&](std::size_t u0, std::size_t u1) {
        for (std::size_t u = u0; u < u1; ++u) {
            const std::size_t t = u / groups, g = u % groups;
            const float* row = x + t * cols;
            float sum = 0;
            for (std::size_t i = 0; i < groupSize; ++i) sum += row[g * groupSize + i];
            out.groupSums[u] = sum;
            // Summed here and stored once: neighbouring units belong to other threads, and a
            // read-modify-write per block would pull their shared line back and forth.
            float roundedSum = 0;
            for (std::size_t b = g * blocksPerGroup; b < (g + 1) * blocksPerGroup; ++b) {
                const float* v = row + 32 * b;
                float amax = 0;
                for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[i]));
                if (wide) {
                    const float step = amax / static_cast<float>(detail::kWideRange);
                    const float inv = step > 0 ? 1.0f / step : 0.0f;
                    std::int16_t* chunk = out.wideValues.data() + (t * chunks + b / 2) * 64 + (b % 2) * 16;
                    // 4-bit blocks store the even entries, then the odd ones; each half of the
                    // block goes to its half of the chunk.
                    float ordered[32];
                    for (int i = 0; i < 16; ++i) {
                        ordered[i] = v[bits == 4 ? 2 * i : i];
                        ordered[16 + i] = v[bits == 4 ? 2 * i + 1 : 16 + i];
                    }
                    int units = 0;
                    for (int half = 0; half < 2; ++half)
                        for (int i = 0; i < 16; ++i) {
                            const int q = std::clamp(roundToInt(ordered[16 * half + i] * inv), -detail::kWideRange,
                                                     detail::kWideRange);
                            chunk[32 * half + i] = static_cast<std::int16_t>(q);
                            units += q;
                        }
                    out.blockScales[t * blocks + b] = step;
                    std::fill_n(out.laneScales.data() + (t * chunks + b / 2) * 16 + (b % 2) * 8, 8, step);
                    roundedSum += step * static_cast<float>(units);
                    continue;
                }
                const float d = amax / 127.0f;
                const float inv = d > 0 ? 1.0f / d : 0.0f;
                std::int8_t q[32], r[32];
                int units = 0; // the rounded block in units of its (finest) step
                for (int i = 0; i < 32; ++i) {
                    q[i] = static_cast<std::int8_t>(roundToInt(v[i] * inv));
                    units += q[i];
                }
                float step = d;
                if (precise) {
                    // What is left lies within half a step: at 1/128 of the step it fits in int8.
                    step = d / 128.0f;
                    const float fineInv = d > 0 ? 128.0f / d : 0.0f;
                    units *= 128;
                    for (int i = 0; i < 32; ++i) {
                        r[i] = static_cast<std::int8_t>(std::clamp(roundToInt((v[i] - q[i] * d) * fineInv), -127, 127));
                        units += r[i];
                    }
                    store(r, out.residuals.data() + t * cols + 32 * b);
                }
                out.blockScales[t * blocks + b] = step;
                std::fill_n(out.laneScales.data() + (t * chunks + b / 2) * 16 + (b % 2) * 8, 8, step);
                roundedSum += step * static_cast<float>(units);
                store(q, out.values.data() + t * cols + 32 * b);
            }
            out.roundedGroupSums[u] = roundedSum;
        }
    };
    // A keystroke's few tokens are spread too, over the whole pool (a few hundred values a
    // chunk): rounding them on one or two threads would leave the rest waiting before every product.
    if (pool)
        pool->parallelFor(n * groups, std::max<std::size_t>(1, 256 / groupSize), body);
    else
        body(0, n * groups);
}

// Dequantizes tiles of rows and multiplies them with float x (plain formats, the reference path).
void floatGemmRows(const detail::PathKernels& k, const Linear& w, const float* x, std::size_t n, float* y,
                   std::size_t r0, std::size_t r1) {
    constexpr std::size_t kRowsPerTile = 4;
    // Tokens are taken in blocks that keep a block of activations in the core's cache while every
    // row tile of the chunk passes over it.
    constexpr std::size_t kTokenBlock = 64;
    const std::size_t cols = w.cols;
    thread_local std::vector<float> rowsBuffer;
    const std::size_t count = r1 - r0;
    const float* rows;
    if (w.format == WeightFormat::f32) {
        rows = reinterpret_cast<const float*>(w.data + r0 * w.rowBytes);
    } else {
        rowsBuffer.resize(count * cols);
        k.dequantRows(w, r0, count, rowsBuffer.data());
        rows = rowsBuffer.data();
    }
    for (std::size_t t0 = 0; t0 < n; t0 += kTokenBlock) {
        std::size_t tn = std::min(kTokenBlock, n - t0);
        for (std::size_t r = 0; r < count; r += kRowsPerTile)
            k.gemmTile(rows + r * cols, std::min(kRowsPerTile, count - r), x + t0 * cols, tn, cols,
                       y + t0 * w.rows + r0 + r, w.rows);
    }
}

} // namespace

void matmul(const Linear& w, const float* x, std::size_t n, float* y, ThreadPool* pool, KernelPath path) {
    ProductJob job{&w, x, y};
    matmulMany(std::span(&job, 1), n, pool, path);
}

void matmulMany(std::span<const ProductJob> allJobs, std::size_t n, ThreadPool* pool, KernelPath path) {
    if (n == 1) return matvecMany(allJobs, pool, path);
    for (const auto& j : allJobs) checkShapes(*j.w);
    if (n == 0 || allJobs.empty()) return;
    const std::vector<ProductJob> rest = runTiledJobs(allJobs, n, pool, path);
    if (rest.empty()) return;
    std::span<const ProductJob> jobs(rest);
    const bool exactBatches = batchArithmetic() == BatchArithmetic::exactFloat;
    // Each job's rounded x; jobs over the same x and code layout share one.
    std::vector<detail::QuantizedBatch> batches;
    std::vector<int> batchOf(jobs.size(), -1);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Linear& w = *jobs[j].w;
        if (w.format != WeightFormat::quantized || !kernelsFor(pathFor(w, path)).quantGemmRows || exactBatches) continue;
        const int layout = w.scheme.bits == 4 ? 4 : 8;
        for (std::size_t i = 0; i < j && batchOf[j] < 0; ++i)
            if (batchOf[i] >= 0 && jobs[i].x == jobs[j].x && jobs[i].w->cols == w.cols &&
                jobs[i].w->scheme.groupSize == w.scheme.groupSize && (jobs[i].w->scheme.bits == 4 ? 4 : 8) == layout)
                batchOf[j] = batchOf[i];
        if (batchOf[j] >= 0) continue;
        batchOf[j] = static_cast<int>(batches.size());
        batches.emplace_back();
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (batchOf[j] < 0) continue;
        auto& b = batches[batchOf[j]];
        if (b.n) continue;
        const Linear& w = *jobs[j].w;
        // The AVX-512 BW kernel takes a precise 4- or 8-bit batch in 16 bits: one product where
        // int8 takes two. (6-bit codes cost more to widen than the product saves: measured slower.)
        quantizeBatch(jobs[j].x, n, w.cols, w.scheme.groupSize, w.scheme.bits, n <= kPreciseBatchTokens,
                      pathFor(w, path) == KernelPath::avx512 && w.scheme.bits != 6, b, pool);
    }
    // Tiles of four rows of all products form one index space; a chunk may span two products.
    constexpr std::size_t kRowsPerTile = 4;
    std::vector<std::size_t> firstTile(jobs.size() + 1, 0);
    std::size_t bytes = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        firstTile[j + 1] = firstTile[j] + (static_cast<std::size_t>(jobs[j].w->rows) + kRowsPerTile - 1) / kRowsPerTile;
        bytes += static_cast<std::size_t>(jobs[j].w->rows) * jobs[j].w->rowBytes;
    }
    auto body = [&](std::size_t b, std::size_t e) {
        std::size_t j = std::upper_bound(firstTile.begin(), firstTile.end(), b) - firstTile.begin() - 1;
        while (b < e) {
            const std::size_t end = std::min(e, firstTile[j + 1]);
            const Linear& w = *jobs[j].w;
            const std::size_t r0 = (b - firstTile[j]) * kRowsPerTile;
            const std::size_t r1 = std::min<std::size_t>((end - firstTile[j]) * kRowsPerTile, w.rows);
            const auto& k = kernelsFor(pathFor(w, path));
            if (batchOf[j] >= 0)
                k.quantGemmRows(w, batches[batchOf[j]], jobs[j].y, w.rows, r0, r1);
            else
                floatGemmRows(k, w, jobs[j].x, n, jobs[j].y, r0, r1);
            b = end;
            ++j;
        }
    };
    // A few tokens read the weights about once, like decode: chunks of ~32 KiB of weights. Long
    // batches are bound by arithmetic, where smaller chunks balance the threads better.
    const std::size_t tiles = firstTile.back();
    const std::size_t tileBytes = std::max<std::size_t>(1, bytes / tiles);
    const std::size_t minTiles = std::max<std::size_t>(1, (32u << 10) / tileBytes / n);
    if (pool)
        pool->parallelFor(tiles, minTiles, body);
    else
        body(0, tiles);
}

void matmulGated(const Linear& gate, const Linear& up, const float* x, std::size_t n, float* out, float* upOut,
                 InPlaceActivation act, ThreadPool* pool, KernelPath path) {
    checkShapes(gate);
    checkShapes(up);
    if (gate.rows != up.rows || gate.cols != up.cols) throw ModelError("gate and up products differ in shape");
    if (n == 1) return matvecGated(gate, up, x, out, act, pool, path);
    if (n == 0) return;
    if (tiledPair(gate, up, path)) return tiledGated(gate, up, x, n, out, upOut, act, pool, path);
    const std::size_t rows = static_cast<std::size_t>(gate.rows);
    auto integer = [&](const Linear& w) {
        return w.format == WeightFormat::quantized && !tiledProduct(w, path) && kernelsFor(pathFor(w, path)).quantGemmRows;
    };
    if (!integer(gate) || !integer(up) || batchArithmetic() == BatchArithmetic::exactFloat ||
        gate.scheme.bits != up.scheme.bits || gate.scheme.groupSize != up.scheme.groupSize) {
        const ProductJob jobs[] = {{&gate, x, out}, {&up, x, upOut}};
        matmulMany(jobs, n, pool, path);
        // tanh/exp per element is slow enough to matter: spread it out.
        auto gating = [&](std::size_t b, std::size_t e) {
            act(out + b, e - b);
            for (std::size_t i = b; i < e; ++i) out[i] *= upOut[i];
        };
        if (pool)
            pool->parallelFor(n * rows, 256, gating);
        else
            gating(0, n * rows);
        return;
    }
    // Rounded once for both, as matmulMany rounds x for jobs that share it.
    detail::QuantizedBatch batch;
    quantizeBatch(x, n, gate.cols, gate.scheme.groupSize, gate.scheme.bits, n <= kPreciseBatchTokens,
                  pathFor(gate, path) == KernelPath::avx512 && gate.scheme.bits != 6, batch, pool);
    const auto& k = kernelsFor(pathFor(gate, path));
    // Tiles of four rows, as matmulMany's: every row rounds as it would there.
    constexpr std::size_t kRowsPerTile = 4;
    const std::size_t tiles = (rows + kRowsPerTile - 1) / kRowsPerTile;
    auto body = [&](std::size_t b, std::size_t e) {
        const std::size_t r0 = b * kRowsPerTile, r1 = std::min(e * kRowsPerTile, rows);
        k.quantGemmRows(gate, batch, out, rows, r0, r1);
        k.quantGemmRows(up, batch, upOut, rows, r0, r1);
        for (std::size_t t = 0; t < n; ++t) {
            float* g = out + t * rows;
            act(g + r0, r1 - r0);
            for (std::size_t i = r0; i < r1; ++i) g[i] *= upOut[t * rows + i];
        }
    };
    // Chunks as matmulMany sizes them for both matrices' bytes.
    const std::size_t tileBytes = std::max<std::size_t>(1, kRowsPerTile * (gate.rowBytes + up.rowBytes));
    const std::size_t minTiles = std::max<std::size_t>(1, (32u << 10) / tileBytes / n);
    if (pool)
        pool->parallelFor(tiles, minTiles, body);
    else
        body(0, tiles);
}

void dequantizeRow(const Linear& w, int row, float* out) {
    if (row < 0 || row >= w.rows) throw ModelError("row " + std::to_string(row) + " outside the matrix");
    if (w.rowTiles) return detail::tiledDequantRows(w, static_cast<std::size_t>(row), 1, out);
    kernelsFor(activeKernelPath()).dequantRows(w, row, 1, out);
}

float dot(const float* a, const float* b, std::size_t n) { return kernelsFor(activeKernelPath()).dot(a, b, n); }

void rmsNorm(const float* x, const float* weight, float* out, std::size_t n, float eps) {
    // Four running sums: one chain of dependent double additions would bound a decode step's
    // serial part.
    double part[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) part[k] += static_cast<double>(x[i + k]) * x[i + k];
    for (; i < n; ++i) part[0] += static_cast<double>(x[i]) * x[i];
    const double ss = (part[0] + part[1]) + (part[2] + part[3]);
    float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
    if (weight)
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * inv * weight[i];
    else
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * inv;
}

RopeFrequencies RopeFrequencies::standard(int headDim, float base, float positionDivisor) {
    RopeFrequencies s;
    s.pairOffset = headDim / 2;
    for (int i = 0; i < headDim / 2; ++i)
        s.invFreq.push_back(static_cast<float>(std::pow(static_cast<double>(base), -2.0 * i / headDim) / positionDivisor));
    return s;
}

RopeFrequencies RopeFrequencies::partial(int, int rotatedDims, float base) {
    RopeFrequencies s;
    s.pairOffset = rotatedDims / 2;
    for (int i = 0; i < rotatedDims / 2; ++i)
        s.invFreq.push_back(static_cast<float>(std::pow(static_cast<double>(base), -2.0 * i / rotatedDims)));
    return s;
}

RopeFrequencies RopeFrequencies::proportional(int headDim, int rotatedDims, float base) {
    RopeFrequencies s;
    s.pairOffset = headDim / 2;
    for (int i = 0; i < rotatedDims / 2; ++i)
        s.invFreq.push_back(static_cast<float>(std::pow(static_cast<double>(base), -2.0 * i / headDim)));
    return s;
}

void applyRope(float* head, int position, const RopeFrequencies& scheme) {
    for (std::size_t i = 0; i < scheme.invFreq.size(); ++i) {
        double angle = static_cast<double>(position) * scheme.invFreq[i];
        float c = static_cast<float>(std::cos(angle));
        float s = static_cast<float>(std::sin(angle));
        float a = head[i];
        float b = head[i + scheme.pairOffset];
        head[i] = a * c - b * s;
        head[i + scheme.pairOffset] = b * c + a * s;
    }
}

RopeAngles ropeAngles(const RopeFrequencies& scheme, std::size_t firstPosition, std::size_t n) {
    RopeAngles a;
    a.pairs = scheme.invFreq.size();
    a.pairOffset = scheme.pairOffset;
    a.cos.resize(n * a.pairs);
    a.sin.resize(n * a.pairs);
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t i = 0; i < a.pairs; ++i) {
            double angle = static_cast<double>(firstPosition + t) * scheme.invFreq[i];
            a.cos[t * a.pairs + i] = static_cast<float>(std::cos(angle));
            a.sin[t * a.pairs + i] = static_cast<float>(std::sin(angle));
        }
    return a;
}

void applyRope(float* head, const RopeAngles& angles, std::size_t t) {
    const float* c = angles.cos.data() + t * angles.pairs;
    const float* s = angles.sin.data() + t * angles.pairs;
    for (std::size_t i = 0; i < angles.pairs; ++i) {
        float a = head[i];
        float b = head[i + angles.pairOffset];
        head[i] = a * c[i] - b * s[i];
        head[i + angles.pairOffset] = b * c[i] + a * s[i];
    }
}

void siluInPlace(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void geluTanhInPlace(float* x, std::size_t n) {
    constexpr float kAlpha = 0.7978845608028654f; // sqrt(2 / pi)
    // 0.5 v (1 + tanh(z)) written as v / (1 + exp(-2z)): the same function at a third of tanh's
    // cost (a large model's MLP takes thousands per token), without the cancellation in 1 + tanh(z)
    // for negative v.
    for (std::size_t i = 0; i < n; ++i) {
        float v = x[i];
        x[i] = v / (1.0f + std::exp(-2.0f * kAlpha * (v + 0.044715f * v * v * v)));
    }
}

void softCapInPlace(float* x, std::size_t n, float cap) {
    for (std::size_t i = 0; i < n; ++i) x[i] = cap * std::tanh(x[i] / cap);
}

void attention(const float* queries, const float* keys, const float* values, std::size_t n,
               std::size_t firstPosition, const AttentionShape& scheme, float* out, ThreadPool* pool) {
    const auto& k = kernelsFor(activeKernelPath());
    const std::size_t hd = scheme.headDim;
    const std::size_t qStride = static_cast<std::size_t>(scheme.heads) * hd;
    // Floats from one position's key to the next, and from one head's first key to the next's.
    const std::size_t kvStride = scheme.kvHeadStride ? hd : static_cast<std::size_t>(scheme.kvHeads) * hd;
    const std::size_t kvHead = scheme.kvHeadStride ? scheme.kvHeadStride : hd;
    const std::size_t group = scheme.heads / scheme.kvHeads;
    // The n * group queries of one key/value head are taken a few at a time, and their keys and
    // values a block (about 16 KiB) at a time for all of them: each block is read from memory once
    // for the few and stays in the core's first-level cache while they use it. As many queries go
    // together as leave about two items per thread; a block starts a multiple of four keys from
    // each query's first (scores come four keys at a time), so every score and every output
    // rounds as one call over all its keys would.
    constexpr std::size_t kMaxTogether = 8;
    const std::size_t perHead = n * group;
    const std::size_t threads = pool ? pool->threadCount() : 1;
    const std::size_t together =
        std::clamp<std::size_t>(static_cast<std::size_t>(scheme.kvHeads) * perHead / (2 * threads), 1, kMaxTogether);
    const std::size_t itemsPerHead = (perHead + together - 1) / together;
    const std::size_t keyBlock = std::max<std::size_t>(16, (4096 / std::max<std::size_t>(1, hd)) / 4 * 4);
    auto body = [&](std::size_t i0, std::size_t i1) {
        thread_local std::vector<float> scores;
        for (std::size_t item = i0; item < i1; ++item) {
            const std::size_t g = item / itemsPerHead;
            const std::size_t m0 = item % itemsPerHead * together, m1 = std::min(perHead, m0 + together);
            const float* headKeys = keys + g * kvHead;
            const float* headValues = values + g * kvHead;
            struct Query {
                const float* q;
                float* out;
                std::size_t lo, count;
                float* scores;
            };
            Query qs[kMaxTogether];
            std::size_t longest = 0, room = 0;
            for (std::size_t m = m0; m < m1; ++m) {
                const std::size_t t = m / group, h = g * group + m % group;
                const std::size_t pos = firstPosition + t;
                const std::size_t lo = (scheme.window > 0 && pos + 1 > static_cast<std::size_t>(scheme.window))
                                           ? pos + 1 - scheme.window
                                           : 0;
                qs[m - m0] = {queries + t * qStride + h * hd, out + t * qStride + h * hd, lo, pos + 1 - lo, nullptr};
                longest = std::max(longest, pos + 1 - lo);
                room += pos + 1 - lo;
            }
            const std::size_t count = m1 - m0;
            scores.resize(room);
            for (std::size_t i = 0, at = 0; i < count; at += qs[i].count, ++i) qs[i].scores = scores.data() + at;
            // One query alone reads its keys in one pass.
            const std::size_t block = count == 1 ? longest : keyBlock;
            for (std::size_t b0 = 0; b0 < longest; b0 += block)
                for (std::size_t i = 0; i < count; ++i) {
                    const Query& qq = qs[i];
                    if (b0 >= qq.count) continue;
                    const std::size_t len = std::min(block, qq.count - b0);
                    k.scores(qq.q, headKeys + (qq.lo + b0) * kvStride, kvStride, len, hd, qq.scores + b0);
                }
            for (std::size_t i = 0; i < count; ++i) {
                float* s0 = qs[i].scores;
                float* s1 = s0 + qs[i].count;
                float maxScore = -INFINITY;
                for (float* s = s0; s < s1; ++s) {
                    *s *= scheme.scale;
                    if (scheme.logitCap > 0) *s = scheme.logitCap * std::tanh(*s / scheme.logitCap);
                    maxScore = std::max(maxScore, *s);
                }
                double sum = 0;
                for (float* s = s0; s < s1; ++s) {
                    *s = std::exp(*s - maxScore);
                    sum += *s;
                }
                const float inv = static_cast<float>(1.0 / sum);
                for (float* s = s0; s < s1; ++s) *s *= inv;
                std::fill(qs[i].out, qs[i].out + hd, 0.0f);
            }
            for (std::size_t b0 = 0; b0 < longest; b0 += block)
                for (std::size_t i = 0; i < count; ++i) {
                    const Query& qq = qs[i];
                    if (b0 >= qq.count) continue;
                    const std::size_t len = std::min(block, qq.count - b0);
                    k.weightedSum(qq.scores + b0, headValues + (qq.lo + b0) * kvStride, kvStride, len, hd, qq.out);
                }
        }
    };
    const std::size_t items = static_cast<std::size_t>(scheme.kvHeads) * itemsPerHead;
    if (pool)
        pool->parallelFor(items, 1, body);
    else
        body(0, items);
}

} // namespace corvel::lm
