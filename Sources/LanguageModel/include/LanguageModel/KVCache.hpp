// Keys and values of every attention layer for the positions a model has seen. Always trimmable
// from the end: sliding-window layers keep their whole history (the window is applied when
// attending), and a layer that reuses another layer's keys and values reports that layer's offset.
#pragma once

#include <cstddef>
#include <vector>

namespace corvel::lm {

class KVCache {
public:
    struct LayerShape {
        int kvHeads = 0;
        int headDim = 0;
        int sourceLayer = -1; // >= 0: shares the keys and values of that earlier layer
    };

    KVCache() = default;
    explicit KVCache(std::vector<LayerShape> layers);

    std::size_t layerCount() const { return layers_.size(); }
    // Positions held: the first layer's offset (all layers agree unless a forward failed).
    std::size_t offset() const;
    std::size_t layerOffset(std::size_t layer) const;
    bool isShared(std::size_t layer) const { return layers_[layer].shape.sourceLayer >= 0; }
    int sourceOf(std::size_t layer) const;
    bool isTrimmable() const { return true; }
    // Drops the last n positions of every layer (clamped to what is held); returns how many went.
    std::size_t trim(std::size_t n);
    void clear() { trim(offset()); }

    // Appends n positions (rows of kvHeads * headDim floats) to an owning layer.
    void append(std::size_t layer, const float* keys, const float* values, std::size_t n);
    // Makes room for n more positions of an owning layer and counts them as held; returns the
    // first. The caller writes their rows (through mutableKeys/mutableValues, laid out as below)
    // before anything reads them: a forward pass writes each head's rows where it computes them.
    std::size_t extend(std::size_t layer, std::size_t n);
    float* mutableKeys(std::size_t layer);
    float* mutableValues(std::size_t layer);
    // The layer's keys/values (the source layer's for a shared one), valid until the next append,
    // head by head: head h's headDim floats for position p start at h * headStride(layer) +
    // p * headDim. One head's positions lie together, so attending to them streams one block.
    const float* keys(std::size_t layer) const;
    const float* values(std::size_t layer) const;
    std::size_t headStride(std::size_t layer) const;
    std::size_t rowWidth(std::size_t layer) const;

    // Bytes of key/value storage currently held.
    std::size_t byteSize() const;

private:
    struct Layer {
        LayerShape shape;
        std::vector<float> keys;
        std::vector<float> values;
        std::size_t offset = 0;
        std::size_t capacity = 0; // positions each head has room for
    };
    const Layer& owner(std::size_t layer) const;
    std::vector<Layer> layers_;
};

} // namespace corvel::lm
