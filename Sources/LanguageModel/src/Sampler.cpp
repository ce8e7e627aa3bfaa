// Temperature, top-k, top-p and min-p sampling over a copy of the logits.
#include "LanguageModel/Sampler.hpp"

#include "LanguageModel/ArrayOps.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace corvel::lm {

Sampler::Sampler(SamplerSettings settings)
    : settings_(settings), rng_(settings.seed ? *settings.seed : std::random_device{}()) {}

std::int32_t Sampler::sample(const LogitsView& logits) {
    auto values = logits.values();
    if (values.empty()) return 0;
    // Zero, negative or non-finite temperatures have no distribution to draw from: greedy.
    if (!(settings_.temperature > 0.0f) || !std::isfinite(settings_.temperature))
        return static_cast<std::int32_t>(argmax(values));
    if (settings_.topK <= 0 && settings_.topP >= 1.0f && settings_.minP <= 0.0f) return sampleUnfiltered(values);

    // Candidates sorted by logit, best first; the filters then only ever cut the tail.
    std::vector<std::int32_t> order;
    if (settings_.topK > 0) {
        order = topK(values, static_cast<std::size_t>(settings_.topK));
    } else {
        order = topK(values, values.size());
    }
    while (!order.empty() && !std::isfinite(values[order.back()])) order.pop_back();
    // Nothing finite, or a processor forced a token with +inf: no distribution to draw from.
    if (order.empty() || std::isinf(values[order.front()])) return static_cast<std::int32_t>(argmax(values));

    std::vector<double> probs(order.size());
    const double best = values[order.front()] / settings_.temperature;
    double sum = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        probs[i] = std::exp(values[order[i]] / settings_.temperature - best);
        sum += probs[i];
    }
    for (auto& p : probs) p /= sum;

    std::size_t keep = order.size();
    if (settings_.minP > 0.0f) {
        const double floor = settings_.minP * probs.front();
        keep = 1;
        while (keep < order.size() && probs[keep] >= floor) ++keep;
    }
    if (settings_.topP < 1.0f) {
        double cumulative = 0;
        std::size_t n = 0;
        while (n < keep) {
            cumulative += probs[n++];
            if (cumulative >= settings_.topP) break;
        }
        keep = std::max<std::size_t>(1, n);
    }
    std::discrete_distribution<std::size_t> pick(probs.begin(), probs.begin() + static_cast<std::ptrdiff_t>(keep));
    return order[pick(rng_)];
}

// Plain temperature sampling needs no ordering: one pass for the weights, one walk for the draw.
// Sorting a 262k-entry vocabulary every step would cost more than the rest of the sampling.
std::int32_t Sampler::sampleUnfiltered(std::span<const float> values) {
    float best = -INFINITY;
    for (float v : values) {
        if (std::isinf(v) && v > 0) return static_cast<std::int32_t>(argmax(values));
        if (std::isfinite(v) && v > best) best = v;
    }
    if (!std::isfinite(best)) return static_cast<std::int32_t>(argmax(values));
    weights_.resize(values.size());
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        const double w = std::isfinite(v) ? std::exp((static_cast<double>(v) - best) / settings_.temperature) : 0.0;
        weights_[i] = w;
        sum += w;
    }
    double target = std::uniform_real_distribution<double>(0.0, sum)(rng_);
    std::size_t last = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (weights_[i] <= 0) continue;
        last = i;
        if (target < weights_[i]) return static_cast<std::int32_t>(i);
        target -= weights_[i];
    }
    return static_cast<std::int32_t>(last);
}

} // namespace corvel::lm
