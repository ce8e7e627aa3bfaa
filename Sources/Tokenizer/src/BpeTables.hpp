// Flat open-addressing tables behind the BPE model: token text to id and merge pair to
// (rank, merged id). Built once at load; read-only and lock-free afterwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm::detail {

inline uint64_t mix64(uint64_t h) {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

inline uint64_t hashBytes(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    uint64_t v = 0;
    if (n > 0) std::memcpy(&v, p, n);
    return mix64(h ^ v ^ (static_cast<uint64_t>(n) << 56));
}

inline size_t tableCapacityFor(size_t count) {
    size_t cap = 16;
    while (cap < count * 2)
        cap <<= 1;
    return cap;
}

// Token text -> id. Keys live in one arena so the table costs two allocations, not one per
// token; a slot carries the key's place and id so a lookup touches one slot and one key.
class StringIdTable {
  public:
    void reserve(size_t count, size_t bytes) {
        keys_.reserve(count);
        arena_.reserve(bytes);
    }
    // A key added twice keeps the last id given, as in the file.
    void add(std::string_view key, int32_t id) {
        keys_.push_back({static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()), id});
        arena_.append(key);
    }
    void build() {
        slots_.assign(tableCapacityFor(keys_.size()), Slot{});
        mask_ = slots_.size() - 1;
        std::vector<uint64_t> hashes(keys_.size());
        for (size_t i = 0; i < keys_.size(); ++i)
            hashes[i] = hashBytes(keyOf(i));
        // Slots are hit in random order; fetching a few keys ahead hides most cache misses.
        constexpr size_t ahead = 16;
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (i + ahead < keys_.size()) __builtin_prefetch(&slots_[hashes[i + ahead] & mask_], 1);
            const Key& k = keys_[i];
            std::string_view key(arena_.data() + k.offset, k.length);
            uint64_t h = hashes[i];
            size_t pos = h & mask_;
            uint32_t tag = static_cast<uint32_t>(h >> 32) | 1u;
            for (;;) {
                Slot& slot = slots_[pos];
                if (slot.tag == 0) {
                    slot = Slot{tag, k.offset, k.length, k.id};
                    break;
                }
                if (slot.tag == tag && slot.length == k.length && keyAt(slot) == key) {
                    slot.id = k.id;
                    break;
                }
                pos = (pos + 1) & mask_;
            }
        }
    }
    // -1 when absent.
    int32_t find(std::string_view key) const {
        if (slots_.empty()) return -1;
        uint64_t h = hashBytes(key);
        size_t pos = h & mask_;
        uint32_t tag = static_cast<uint32_t>(h >> 32) | 1u;
        for (;;) {
            const Slot& slot = slots_[pos];
            if (slot.tag == 0) return -1;
            if (slot.tag == tag && slot.length == key.size() && keyAt(slot) == key) return slot.id;
            pos = (pos + 1) & mask_;
        }
    }
    size_t size() const { return keys_.size(); }
    std::string_view keyOf(size_t i) const { return {arena_.data() + keys_[i].offset, keys_[i].length}; }
    int32_t idOf(size_t i) const { return keys_[i].id; }

  private:
    struct Key {
        uint32_t offset;
        uint32_t length;
        int32_t id;
    };
    struct Slot {
        uint32_t tag = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
        int32_t id = -1;
    };
    std::string_view keyAt(const Slot& s) const { return {arena_.data() + s.offset, s.length}; }
    std::string arena_;
    std::vector<Key> keys_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

// (left id, right id) -> (rank, merged id).
class MergeTable {
  public:
    struct Merge {
        uint32_t rank;
        int32_t mergedId;
    };
    void reserve(size_t count) {
        slots_.assign(tableCapacityFor(count), Slot{emptyKey, {0, 0}}), mask_ = slots_.size() - 1;
    }
    // A pair listed twice takes its later entry.
    // Hints that the slot of this pair is about to be written.
    void prefetch(int32_t left, int32_t right, bool forWriting = true) const {
        const Slot* slot = &slots_[mix64(keyFor(left, right)) & mask_];
        if (forWriting)
            __builtin_prefetch(slot, 1);
        else
            __builtin_prefetch(slot, 0);
    }
    void add(int32_t left, int32_t right, uint32_t rank, int32_t mergedId) {
        uint64_t key = keyFor(left, right);
        size_t pos = mix64(key) & mask_;
        while (slots_[pos].key != emptyKey && slots_[pos].key != key)
            pos = (pos + 1) & mask_;
        slots_[pos] = Slot{key, {rank, mergedId}};
    }
    const Merge* find(int32_t left, int32_t right) const {
        uint64_t key = keyFor(left, right);
        size_t pos = mix64(key) & mask_;
        for (;;) {
            const Slot& s = slots_[pos];
            if (s.key == key) return &s.merge;
            if (s.key == emptyKey) return nullptr;
            pos = (pos + 1) & mask_;
        }
    }

  private:
    static constexpr uint64_t emptyKey = ~0ull;
    static uint64_t keyFor(int32_t left, int32_t right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
    }
    struct Slot {
        uint64_t key;
        Merge merge;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

} // namespace corvel::lm::detail
