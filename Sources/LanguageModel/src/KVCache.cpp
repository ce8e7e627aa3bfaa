// Growable per-layer key/value rows with trimming from the end.
#include "LanguageModel/KVCache.hpp"

#include "ModelErrors/Errors.hpp"

#include <algorithm>
#include <string>

namespace corvel::lm {

KVCache::KVCache(std::vector<LayerShape> layers) {
    for (std::size_t i = 0; i < layers.size(); ++i) {
        int src = layers[i].sourceLayer;
        if (src >= static_cast<int>(i) || (src >= 0 && layers[src].sourceLayer >= 0))
            throw ModelError("key/value layer " + std::to_string(i) + " shares with an invalid layer");
        layers_.push_back(Layer{layers[i], {}, {}, 0, 0});
    }
}

const KVCache::Layer& KVCache::owner(std::size_t layer) const {
    const Layer& l = layers_.at(layer);
    return l.shape.sourceLayer >= 0 ? layers_[l.shape.sourceLayer] : l;
}

std::size_t KVCache::offset() const { return layers_.empty() ? 0 : layerOffset(0); }

std::size_t KVCache::layerOffset(std::size_t layer) const { return owner(layer).offset; }

int KVCache::sourceOf(std::size_t layer) const {
    int s = layers_.at(layer).shape.sourceLayer;
    return s >= 0 ? s : static_cast<int>(layer);
}

std::size_t KVCache::trim(std::size_t n) {
    std::size_t trimmed = 0;
    for (auto& l : layers_) {
        if (l.shape.sourceLayer >= 0) continue;
        std::size_t k = std::min(n, l.offset);
        l.offset -= k;
        trimmed = std::max(trimmed, k);
    }
    return trimmed;
}

std::size_t KVCache::extend(std::size_t layer, std::size_t n) {
    Layer& l = layers_.at(layer);
    if (l.shape.sourceLayer >= 0) throw ModelError("append to a shared key/value layer");
    const std::size_t heads = static_cast<std::size_t>(l.shape.kvHeads);
    const std::size_t hd = static_cast<std::size_t>(l.shape.headDim);
    if (l.offset + n > l.capacity) {
        // Grow geometrically so a long decode does not reallocate on every token; every head's
        // block moves to its place in the larger one.
        // Keys first, then values: only one old array is alive beside its new one.
        const std::size_t capacity = std::max({l.offset + n, l.capacity * 2, std::size_t{64}});
        for (std::vector<float>* rows : {&l.keys, &l.values}) {
            std::vector<float> grown(capacity * heads * hd);
            for (std::size_t h = 0; h < heads; ++h)
                std::copy_n(rows->begin() + h * l.capacity * hd, l.offset * hd, grown.begin() + h * capacity * hd);
            rows->swap(grown);
        }
        l.capacity = capacity;
    }
    const std::size_t first = l.offset;
    l.offset += n;
    return first;
}

void KVCache::append(std::size_t layer, const float* keys, const float* values, std::size_t n) {
    const std::size_t first = extend(layer, n);
    Layer& l = layers_[layer];
    const std::size_t heads = static_cast<std::size_t>(l.shape.kvHeads);
    const std::size_t hd = static_cast<std::size_t>(l.shape.headDim);
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t h = 0; h < heads; ++h) {
            const std::size_t to = (h * l.capacity + first + t) * hd;
            std::copy_n(keys + (t * heads + h) * hd, hd, l.keys.begin() + to);
            std::copy_n(values + (t * heads + h) * hd, hd, l.values.begin() + to);
        }
}

const float* KVCache::keys(std::size_t layer) const { return owner(layer).keys.data(); }
const float* KVCache::values(std::size_t layer) const { return owner(layer).values.data(); }

float* KVCache::mutableKeys(std::size_t layer) {
    Layer& l = layers_.at(layer);
    if (l.shape.sourceLayer >= 0) throw ModelError("writing to a shared key/value layer");
    return l.keys.data();
}

float* KVCache::mutableValues(std::size_t layer) {
    Layer& l = layers_.at(layer);
    if (l.shape.sourceLayer >= 0) throw ModelError("writing to a shared key/value layer");
    return l.values.data();
}

std::size_t KVCache::headStride(std::size_t layer) const {
    const Layer& l = owner(layer);
    return l.capacity * static_cast<std::size_t>(l.shape.headDim);
}

std::size_t KVCache::rowWidth(std::size_t layer) const {
    const Layer& l = owner(layer);
    return static_cast<std::size_t>(l.shape.kvHeads) * l.shape.headDim;
}

std::size_t KVCache::byteSize() const {
    std::size_t bytes = 0;
    for (const auto& l : layers_) bytes += (l.keys.size() + l.values.size()) * sizeof(float);
    return bytes;
}

} // namespace corvel::lm
