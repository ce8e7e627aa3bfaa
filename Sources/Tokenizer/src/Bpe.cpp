// Byte-pair encoding: a pre-token starts as one symbol per character (or per byte for
// byte-level vocabularies) and the lowest-ranked adjacent pair is merged until none is left.
#include "Bpe.hpp"

#include "TokenizerJson.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

namespace corvel::lm::detail {

const ByteLevelAlphabet& ByteLevelAlphabet::shared() {
    static const ByteLevelAlphabet alphabet = [] {
        ByteLevelAlphabet a;
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
            a.charOfByte[static_cast<size_t>(b)] = text::fromScalar(c);
            a.byteOfScalar[c] = static_cast<int16_t>(b + 1);
        }
        return a;
    }();
    return alphabet;
}

bool ByteLevelAlphabet::decode(std::string_view token, std::string& out) const {
    size_t start = out.size();
    size_t i = 0;
    while (i < token.size()) {
        char32_t c = text::nextScalar(token, i);
        if (c >= byteOfScalar.size() || byteOfScalar[c] == 0) {
            out.resize(start);
            return false;
        }
        out.push_back(static_cast<char>(byteOfScalar[c] - 1));
    }
    return true;
}

namespace {

constexpr size_t maxTokenBytes = 1 << 16;
// The largest public tokenizers hold about 262,000 tokens (900,000 the largest of any kind) and a
// few hundred thousand merges; these leave room to grow and keep what a hostile file can make us
// allocate bounded.
constexpr size_t maxVocabularyEntries = size_t{1} << 20;
constexpr size_t maxMerges = size_t{1} << 21;
constexpr size_t parallelLoadThreads = 8;
constexpr char32_t singleCharTableSize = 0x3000;
constexpr size_t keptScratchCapacity = 1 << 16;

// Merges come as "left right" strings or as [left, right] pairs.
std::pair<std::string_view, std::string_view> mergeParts(simdjson::dom::element e, std::string_view file) {
    std::string_view s;
    if (e.get(s) == simdjson::SUCCESS) {
        size_t space = s.find(' ');
        if (space == std::string_view::npos || space == 0 || space + 1 >= s.size() ||
            s.find(' ', space + 1) != std::string_view::npos)
            formatFailure(file, "merge " + shownText(s) + " is not two tokens separated by one space");
        return {s.substr(0, space), s.substr(space + 1)};
    }
    simdjson::dom::array pair;
    if (e.get(pair) != simdjson::SUCCESS || pair.size() != 2)
        formatFailure(file, "a merge is neither a string nor a pair of strings");
    return {asString(pair.at(0).value_unsafe(), file, "merge"),
            asString(pair.at(1).value_unsafe(), file, "merge")};
}

} // namespace

BpeModel BpeModel::fromJson(simdjson::dom::object model, std::string_view file) {
    BpeModel m;
    if (auto p = optionalString(model, "continuing_subword_prefix", file, "model"))
        m.continuingSubwordPrefix_ = *p;
    if (auto s = optionalString(model, "end_of_word_suffix", file, "model")) m.endOfWordSuffix_ = *s;
    m.fuseUnk_ = optionalBool(model, "fuse_unk", false, file, "model");
    m.byteFallback_ = optionalBool(model, "byte_fallback", false, file, "model");
    m.ignoreMerges_ = optionalBool(model, "ignore_merges", false, file, "model");
    if (auto d = field(model, "dropout")) {
        double p = 0;
        if (d->get(p) != simdjson::SUCCESS) formatFailure(file, "model.dropout is not a number");
        // Dropout only matters while training; a tokenizer that asks for it at inference is
        // outside what this runtime reproduces.
        if (p > 0.0) formatFailure(file, "BPE dropout is not supported");
    }

    simdjson::dom::object vocab = asObject(required(model, "vocab", file, "model"), file, "model.vocab");
    if (vocab.size() > maxVocabularyEntries)
        formatFailure(file, "model.vocab has " + std::to_string(vocab.size()) + " tokens, more than the " +
                                std::to_string(maxVocabularyEntries) + " a tokenizer may have");
    m.vocab_.reserve(vocab.size(), vocab.size() * 8);
    for (auto [key, value] : vocab) {
        int64_t id = asInt(value, file, "vocabulary id of " + shownText(key));
        if (id < 0 || id > INT32_MAX)
            formatFailure(file, "vocabulary id of " + shownText(key) + " is out of range");
        if (key.size() > maxTokenBytes) formatFailure(file, "a vocabulary token is longer than 64 KiB");
        m.vocab_.add(key, static_cast<int32_t>(id));
    }
    m.buildTables(model, file);

    if (auto unk = optionalString(model, "unk_token", file, "model")) {
        m.unkToken_ = std::string(*unk);
        int32_t id = m.vocab_.find(*unk);
        if (id >= 0) m.unkId_ = id;
    }

    // Ids of one-character tokens up to U+2FFF (Latin, Greek, Cyrillic, punctuation, "▁"),
    // so most characters of a text skip the hash lookup.
    if (m.continuingSubwordPrefix_.empty() && m.endOfWordSuffix_.empty()) {
        m.singleCharIds_.assign(singleCharTableSize, -1);
        for (size_t i = 0; i < m.vocab_.size(); ++i) {
            std::string_view key = m.vocab_.keyOf(i);
            if (key.empty() || key.size() > 3) continue;
            size_t end = 0;
            char32_t c = text::nextScalar(key, end);
            if (end == key.size() && c < singleCharTableSize && c != 0xFFFD)
                m.singleCharIds_[c] = m.vocab_.find(key);
        }
    }

    const auto& alphabet = ByteLevelAlphabet::shared();
    char name[8];
    for (int b = 0; b < 256; ++b) {
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        m.byteFallbackIds_[static_cast<size_t>(b)] = m.vocab_.find(name);
        m.byteLevelIds_[static_cast<size_t>(b)] = m.vocab_.find(alphabet.charOfByte[static_cast<size_t>(b)]);
    }
    m.byteLevelFastPath_ =
        m.continuingSubwordPrefix_.empty() && m.endOfWordSuffix_.empty() &&
        std::all_of(m.byteLevelIds_.begin(), m.byteLevelIds_.end(), [](int32_t id) { return id >= 0; });
    return m;
}

namespace {

struct ResolvedMerge {
    int32_t left, right, merged;
};

// Sentinels in ResolvedMerge::left for merges that do not fit the vocabulary.
constexpr int32_t missingPart = -1;
constexpr int32_t missingResult = -2;

} // namespace

// Looking up half a million merges is the bulk of loading a large vocabulary; the lookups
// are read-only, so they are spread over a few threads and the table is filled in file order.
// The vocabulary table is built here too, alongside reading the merges.
void BpeModel::buildTables(simdjson::dom::object model, std::string_view file) {
    // The vocabulary's hash table is built while this thread reads the merge list.
    std::thread vocabularyBuilder;
    try {
        vocabularyBuilder = std::thread([this] { vocab_.build(); });
    } catch (const std::system_error&) {
        vocab_.build();
    }
    struct JoinOnExit {
        std::thread& thread;
        ~JoinOnExit() {
            if (thread.joinable()) thread.join();
        }
    } joinOnExit{vocabularyBuilder};
    std::vector<std::pair<std::string_view, std::string_view>> parts;
    if (auto e = field(model, "merges")) {
        simdjson::dom::array merges = asArray(*e, file, "model.merges");
        if (merges.size() > maxMerges)
            formatFailure(file, "model.merges has " + std::to_string(merges.size()) + " merges, more than the " +
                                    std::to_string(maxMerges) + " a tokenizer may have");
        parts.reserve(merges.size());
        for (simdjson::dom::element item : merges)
            parts.push_back(mergeParts(item, file));
    }
    if (vocabularyBuilder.joinable()) vocabularyBuilder.join();

    std::vector<ResolvedMerge> resolved(parts.size());
    // The first merge that does not fit the vocabulary ends the load: each range stops at its
    // own first one, and at any found before it, so the lowest found is the file's first.
    std::atomic<size_t> firstBad{parts.size()};
    auto noteBad = [&](size_t i) {
        size_t seen = firstBad.load();
        while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
        }
    };
    auto resolveRange = [&](size_t begin, size_t end) {
        std::string joined;
        for (size_t i = begin; i < end; ++i) {
            if (i > firstBad.load(std::memory_order_relaxed)) return;
            auto [left, right] = parts[i];
            int32_t leftId = vocab_.find(left), rightId = vocab_.find(right);
            if (leftId < 0 || rightId < 0) {
                resolved[i] = {missingPart, 0, 0};
                noteBad(i);
                return;
            }
            std::string_view rightRest = right;
            if (!continuingSubwordPrefix_.empty() && text::startsWith(rightRest, continuingSubwordPrefix_))
                rightRest.remove_prefix(continuingSubwordPrefix_.size());
            joined.assign(left);
            joined.append(rightRest);
            int32_t mergedId = vocab_.find(joined);
            if (mergedId < 0) {
                resolved[i] = {missingResult, 0, 0};
                noteBad(i);
                return;
            }
            resolved[i] = {leftId, rightId, mergedId};
        }
    };
    constexpr size_t mergesPerThread = 50'000;
    size_t threads = std::min<size_t>({parallelLoadThreads, parts.size() / mergesPerThread + 1,
                                       std::max(1u, std::thread::hardware_concurrency())});
    // Chunk 0 runs on this thread; a worker that cannot be started leaves its chunk here too.
    size_t chunk = (parts.size() + threads - 1) / std::max<size_t>(threads, 1);
    auto range = [&](size_t t) {
        return std::pair(std::min(parts.size(), t * chunk), std::min(parts.size(), (t + 1) * chunk));
    };
    std::vector<std::thread> workers;
    std::vector<size_t> leftOver;
    for (size_t t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(resolveRange, range(t).first, range(t).second);
        } catch (const std::system_error&) {
            leftOver.push_back(t);
        }
    }
    resolveRange(range(0).first, range(0).second);
    for (size_t t : leftOver)
        resolveRange(range(t).first, range(t).second);
    for (auto& w : workers)
        w.join();
    if (const size_t i = firstBad.load(); i < parts.size())
        formatFailure(file, "merge " + shownText(std::string(parts[i].first) + " " + std::string(parts[i].second)) +
                                (resolved[i].left == missingPart ? " names a token missing from the vocabulary"
                                                                 : " makes a token missing from the vocabulary"));
    merges_.reserve(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        constexpr size_t ahead = 16;
        if (i + ahead < parts.size() && resolved[i + ahead].left >= 0)
            merges_.prefetch(resolved[i + ahead].left, resolved[i + ahead].right);
        const ResolvedMerge& r = resolved[i];
        merges_.add(r.left, r.right, static_cast<uint32_t>(i), r.merged);
    }
}

// One symbol per character; characters missing from the vocabulary go to byte fallback or
// the unknown token (fused when asked), or are dropped when there is neither.
void BpeModel::symbolsOfText(std::string_view word, std::vector<int32_t>& symbols) const {
    std::string scratch;
    int32_t pendingUnk = -1; // an unknown-token run not yet written
    size_t i = 0;
    while (i < word.size()) {
        size_t start = i;
        text::nextScalar(word, i);
        std::string_view ch = word.substr(start, i - start);
        std::string_view key = ch;
        bool first = start == 0, last = i >= word.size();
        if ((!first && !continuingSubwordPrefix_.empty()) || (last && !endOfWordSuffix_.empty())) {
            scratch.clear();
            if (!first) scratch += continuingSubwordPrefix_;
            scratch += ch;
            if (last) scratch += endOfWordSuffix_;
            key = scratch;
        }
        int32_t id = -1;
        size_t scalarEnd = 0;
        char32_t scalar = key.size() == ch.size() ? text::nextScalar(ch, scalarEnd) : 0;
        if (key.size() == ch.size() && scalar < singleCharIds_.size() && scalar != 0xFFFD)
            id = singleCharIds_[scalar];
        else
            id = vocab_.find(key);
        if (id >= 0) {
            if (pendingUnk >= 0) symbols.push_back(pendingUnk), pendingUnk = -1;
            symbols.push_back(id);
            continue;
        }
        if (byteFallback_) {
            bool all = std::all_of(key.begin(), key.end(),
                                   [&](char c) { return byteFallbackIds_[static_cast<uint8_t>(c)] >= 0; });
            if (all) {
                for (char c : key)
                    symbols.push_back(byteFallbackIds_[static_cast<uint8_t>(c)]);
                continue;
            }
        }
        if (unkId_) {
            if (pendingUnk >= 0 && !fuseUnk_) symbols.push_back(pendingUnk);
            pendingUnk = *unkId_;
        }
    }
    if (pendingUnk >= 0) symbols.push_back(pendingUnk);
}

void BpeModel::symbolsOfBytes(std::string_view bytes, std::vector<int32_t>& symbols) const {
    if (byteLevelFastPath_) {
        for (char c : bytes)
            symbols.push_back(byteLevelIds_[static_cast<uint8_t>(c)]);
        return;
    }
    std::string mapped;
    const auto& alphabet = ByteLevelAlphabet::shared();
    for (char c : bytes)
        mapped += alphabet.charOfByte[static_cast<uint8_t>(c)];
    symbolsOfText(mapped, symbols);
}

void BpeModel::mergeSymbols(std::vector<int32_t>& ids) const {
    const size_t n = ids.size();
    if (n < 2) return;
    struct Candidate {
        uint32_t rank;
        uint32_t pos;
        int32_t left, right, mergedId;
    };
    // Lowest rank first, then leftmost: std heaps are max-heaps, so the comparison is reversed.
    auto later = [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
    };
    thread_local std::vector<Candidate> heap;
    thread_local std::vector<int32_t> prev, next;
    heap.clear();
    prev.resize(n);
    next.resize(n);
    // The merge table is large and its slots are hit at random: ask for all of them first so
    // the memory reads overlap.
    for (size_t i = 0; i + 1 < n; ++i)
        merges_.prefetch(ids[i], ids[i + 1], false);
    auto consider = [&](size_t pos, int32_t left, int32_t right, bool keepHeap) {
        if (const auto* m = merges_.find(left, right)) {
            heap.push_back({m->rank, static_cast<uint32_t>(pos), left, right, m->mergedId});
            if (keepHeap) std::push_heap(heap.begin(), heap.end(), later);
        }
    };
    for (size_t i = 0; i < n; ++i) {
        prev[i] = static_cast<int32_t>(i) - 1;
        next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
        if (i + 1 < n) consider(i, ids[i], ids[i + 1], false);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    constexpr int32_t removed = -1;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Candidate top = heap.back();
        heap.pop_back();
        size_t pos = top.pos;
        // A candidate is stale once either side has been merged into something else.
        if (ids[pos] != top.left || next[pos] < 0) continue;
        size_t right = static_cast<size_t>(next[pos]);
        if (ids[right] != top.right) continue;
        ids[pos] = top.mergedId;
        ids[right] = removed;
        next[pos] = next[right];
        if (next[right] >= 0) prev[static_cast<size_t>(next[right])] = static_cast<int32_t>(pos);
        if (prev[pos] >= 0) {
            size_t left = static_cast<size_t>(prev[pos]);
            consider(left, ids[left], ids[pos], true);
        }
        if (next[pos] >= 0) consider(pos, ids[pos], ids[static_cast<size_t>(next[pos])], true);
    }
    ids.erase(std::remove(ids.begin(), ids.end(), removed), ids.end());
    if (heap.capacity() > keptScratchCapacity) heap = {}, prev = {}, next = {};
}

void BpeModel::tokenize(std::string_view piece, bool byteLevel, std::vector<int32_t>& out) const {
    if (piece.empty()) return;
    if (ignoreMerges_) {
        int32_t whole = -1;
        if (byteLevel) {
            thread_local std::string mapped;
            mapped.clear();
            const auto& alphabet = ByteLevelAlphabet::shared();
            for (char c : piece)
                mapped += alphabet.charOfByte[static_cast<uint8_t>(c)];
            whole = vocab_.find(mapped);
        } else {
            whole = vocab_.find(piece);
        }
        if (whole >= 0) {
            out.push_back(whole);
            return;
        }
    }
    thread_local std::vector<int32_t> symbols;
    symbols.clear();
    if (byteLevel)
        symbolsOfBytes(piece, symbols);
    else
        symbolsOfText(piece, symbols);
    mergeSymbols(symbols);
    out.insert(out.end(), symbols.begin(), symbols.end());
    // One huge pre-token (a whole document without spaces) must not pin its buffers forever.
    if (symbols.capacity() > keptScratchCapacity) symbols = {};
}

} // namespace corvel::lm::detail
