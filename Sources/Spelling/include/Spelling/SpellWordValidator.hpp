// Four memoised word tests over the spell checker (is it a word, is it finished, how does the
// stem end, does it make no word sense at all), callable from any thread. The model worker calls
// them while it generates: they never wait on the main queue (the checker is thread-safe), so a
// main thread that waits for the worker cannot deadlock against them.
#pragma once

#include "MLXPredictor/WordTests.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvel {

// A memo of one question, emptied wholesale when it reaches its capacity. Thread-safe; the lock
// is never held while a value is computed (two threads missing the same key both compute it).
template <class Value> class LookupCache {
  public:
    static constexpr size_t capacity = 4096;

    Value value(const std::string& word, const std::optional<std::string>& language,
                const std::function<Value()>& compute) {
        std::string key = keyFor(word, language);
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(key); it != entries_.end()) return it->second;
        }
        Value computed = compute();
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity) entries_.clear();
        entries_.insert_or_assign(std::move(key), computed);
        return computed;
    }
    void removeAll() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // The word, U+0001, then the language code (nothing when absent).
    static std::string keyFor(const std::string& word, const std::optional<std::string>& language) {
        std::string key = word;
        key += '\x01';
        if (language) key += *language;
        return key;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Value> entries_;
};

class SpellWordValidator {
  public:
    explicit SpellWordValidator(std::shared_ptr<SpellCheckerLanguages> languages);
    SpellWordValidator(const SpellWordValidator&) = delete;
    SpellWordValidator& operator=(const SpellWordValidator&) = delete;

    // Languages are base codes; absent lets the checker choose.
    bool isWord(const std::string& word, const Language& language) const;
    bool isFinishedWord(const std::string& word, const Language& language) const;
    std::optional<std::string> stemCompletion(const std::string& stem, const Language& language) const;
    bool hasNoWordSense(const std::string& text, const Language& language) const;

    // Empties the four caches (also done on every change of the chosen spelling variants).
    void invalidateCache();

    // The tests as callbacks for the model runner and the grammar checker. They keep the
    // validator's state alive, so they may outlive this object.
    WordTests wordTests() const;
    WordValidator isWordCallback() const;
    std::function<bool(const std::string&, const Language&)> hasNoWordSenseCallback() const;

    struct CacheCounts {
        size_t isWord = 0, isFinishedWord = 0, stemCompletion = 0, hasNoWordSense = 0;
        bool operator==(const CacheCounts&) const = default;
    };
    CacheCounts cacheCounts() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvel
