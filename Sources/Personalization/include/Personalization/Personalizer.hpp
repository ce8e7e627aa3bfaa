// What the program learns on this machine from the sentences the user finishes and from how the
// user reacts to suggestions, kept in "personalization.json" in the support folder and handed
// back to the prompt builder as past-sentence snippets and next-word hints. Safe from any thread.
#pragma once

#include "Support/Errors.hpp"
#include "Support/MainQueue.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class SecretStore;

class Personalizer {
  public:
    using Date = std::chrono::system_clock::time_point;

    // Limits fixed at creation. The app and the developer modes pass 2000, 3, 160 and 2000.
    struct Config {
        int64_t maxSentences;
        int64_t minWordsPerSentence;
        int64_t maxSnippetChars;
        int64_t maxFeedbackRecords;

        Config(int64_t maxSentences, int64_t minWordsPerSentence, int64_t maxSnippetChars,
               int64_t maxFeedbackRecords)
            : maxSentences(maxSentences), minWordsPerSentence(minWordsPerSentence),
              maxSnippetChars(maxSnippetChars), maxFeedbackRecords(maxFeedbackRecords) {}
        // The values the app uses.
        static Config standard() { return Config(2000, 3, 160, 2000); }
        bool operator==(const Config&) const = default;
    };

    // Who produced a sentence's characters. The raw values are the case names.
    enum class Origin { userAuthored, acceptedSuggestion, mixed, unattributed, legacy };
    static std::string toString(Origin origin);
    static std::optional<Origin> originFromString(std::string_view raw);

    // How the user reacted to a suggestion.
    enum class FeedbackOutcome { accepted, escaped, diverged, deletedAfterAccept };
    static std::string toString(FeedbackOutcome outcome);
    static std::optional<FeedbackOutcome> feedbackOutcomeFromString(std::string_view raw);

    // Language code of a sentence, or nothing when unsure. Callable from any thread.
    using LanguageDetector = std::function<std::optional<std::string>(const std::string&)>;

    // One row of the review list.
    struct ReviewEntry {
        std::string text;
        std::optional<std::string> language;
        std::optional<Date> firstSeenAt;
        std::optional<Date> lastSeenAt;
        int64_t occurrenceCount = 0;
        std::map<std::string, int64_t> appOccurrences;
        std::map<std::string, int64_t> websiteOccurrences;
        // Display label ("Typed by you", ...) to count.
        std::map<std::string, int64_t> provenance;

        // The text lower-cased: what deleteReviewEntry(id) takes.
        std::string id() const;
        bool operator==(const ReviewEntry&) const = default;
    };

    // Why the store no longer writes its file. While it is anything but `none`, learning,
    // feedback, deletion and clearing change nothing; the queries, the count, the review list
    // and the export still answer from memory. Decided once, while loading.
    enum class WriteBlock {
        none,
        unreadableFile,    // something is at the path but cannot be read (a folder, a dangling link, no access)
        undecodableFile,   // not JSON, wrong types, required keys missing
        newerSchema,       // written by a newer version of the program
        backupFailed,      // a migration's backup could not be written, read back, or differs from the file
    };
    static std::string toString(WriteBlock block);

    // Thrown by deleteReviewEntry and clear while writes are blocked.
    class PersistenceError : public Error {
      public:
        enum class Kind { writesBlocked };
        explicit PersistenceError(Kind kind);
        Kind kind() const { return kind_; }

      private:
        Kind kind_;
    };

    // Loads `fileURL` synchronously before returning; without a file the store lives in memory
    // only and nothing is ever read or written. `feedbackSecret` bytes become the feedback key
    // as they are; without them the key comes from the installed secret store (see
    // installSecretStore), or is one that lasts for the process. `clock` gives "now" for the
    // stored dates (the system clock when null). `saveTimer`, when given, decides when a
    // debounced save falls due (tests pass a ManualMainQueue); the write itself still runs on
    // the store's own save queue. Both must outlive the personalizer.
    Personalizer(std::optional<std::filesystem::path> fileURL, Config config, LanguageDetector detectLanguage = {},
                 std::optional<std::string> feedbackSecret = std::nullopt, const Clock* clock = nullptr,
                 MainQueue* saveTimer = nullptr);
    // A save still pending is dropped (the app calls flush() before it quits).
    ~Personalizer();
    Personalizer(const Personalizer&) = delete;
    Personalizer& operator=(const Personalizer&) = delete;

    const Config& config() const;
    const std::optional<std::filesystem::path>& fileURL() const;

    // --- Learning ------------------------------------------------------------------------------
    // One sentence the user finished; learned only when typed, accepted or mixed and learnable.
    // The file is written 0.15 s after the last of a burst.
    void recordCompletedSentence(const std::string& text, const std::optional<std::string>& language,
                                 const std::optional<std::string>& appBundleID,
                                 const std::optional<std::string>& websiteHost, Origin origin);
    // Bulk import: every complete, learnable sentence of `text`; writes at once when anything changed.
    void record(const std::string& text, const std::optional<std::string>& language,
                const std::optional<std::string>& appBundleID, const std::optional<std::string>& websiteHost,
                Origin origin);
    // Counts a reaction to a suggestion under a keyed digest of its situation; writes nothing itself.
    void recordFeedback(FeedbackOutcome outcome, const std::string& prefix, const std::string& suggestion,
                        const std::optional<std::string>& appBundleID, const std::optional<std::string>& websiteHost,
                        const std::optional<std::string>& language);

    // --- Prompt inputs -------------------------------------------------------------------------
    // Past sentences related to the text before the caret, best first (at most `limit`), then at
    // most one line starting "Names/terms in this context:". Goes to Instructions.personalization.
    std::vector<std::string> snippets(const std::string& text, const std::optional<std::string>& language,
                                      const std::optional<std::string>& appBundleID,
                                      const std::optional<std::string>& websiteHost, int64_t limit) const;
    // Words the user wrote before after the last words of `text`, best first, at most `limit`.
    // Goes to Instructions.personalizationNextWords.
    std::vector<std::string> nextWordCandidates(const std::string& text, const std::optional<std::string>& language,
                                                const std::optional<std::string>& appBundleID,
                                                const std::optional<std::string>& websiteHost, int64_t limit) const;

    // --- Saving --------------------------------------------------------------------------------
    // Writes the store now and returns when it is on disk (nothing without a file or when blocked).
    void flush();
    // Why writes are blocked (`none` when they are not). The settings window shows it.
    WriteBlock writeBlock() const;
    bool isWriteBlocked() const { return writeBlock() != WriteBlock::none; }
    // While writes are blocked: what the user is told, naming the file, what is wrong with it,
    // and that it was left untouched. Nothing otherwise.
    const std::optional<std::string>& loadProblem() const;
    // Why the last write of the file failed (a full disk, a read-only folder); nothing once a
    // write succeeded again. What was learned meanwhile is kept in memory.
    std::optional<std::string> saveProblem() const;

    // --- Review and control (settings window) ------------------------------------------------
    int64_t learnedCount() const;
    // One row per stored sentence, newest last-seen first (stable; undated rows last).
    std::vector<ReviewEntry> reviewEntries() const;
    // The export document: pretty-printed JSON, keys sorted, ISO 8601 dates.
    std::string exportReviewData() const;
    // Writes exportReviewData() to `path` atomically, mode 0600. Throws FileError.
    void writeReviewExport(const std::filesystem::path& path) const;
    // Removes the entry with this id and writes the file at once. False when no entry has the
    // id. Throws PersistenceError while writes are blocked, or the write's FileError (then
    // nothing is removed).
    bool deleteReviewEntry(const std::string& id);
    // Forgets every sentence, name and feedback record, writes the empty store at once and
    // deletes the backups older versions of the file left beside it. Throws PersistenceError
    // while writes are blocked (nothing changes), or the FileError of a failed write (then
    // nothing is forgotten) or of a backup that could not be deleted.
    void clear();

    // --- Feedback key --------------------------------------------------------------------------
    // Where the feedback key is kept from now on, for personalizers created without key bytes.
    // The app shell installs the desktop keyring when one runs; without an installed store
    // (developer modes, tests, no keyring) every personalizer of the process shares one key
    // that lasts for the process. Null uninstalls.
    static void installSecretStore(std::shared_ptr<SecretStore> store);
    // The keyring item: service, account, and the key's length in bytes.
    static constexpr const char* secretService = "com.corvel.app.personalization";
    static constexpr const char* secretAccount = "ywuoynee-znjz-d6";
    static constexpr size_t secretLength = 32;
    // The key kept in `store` (made and stored when missing or of the wrong length), else the
    // process-wide key. `randomBytes` fills the new key; it answers false when it failed.
    static std::string loadOrCreateFeedbackSecret(
        SecretStore* store, const std::function<bool(unsigned char*, size_t)>& randomBytes = {});
    // The key of the running process, made once from the secure random generator.
    static std::string fallbackFeedbackSecret();

    // --- Text units (shared with the queries) -------------------------------------------------
    // Splits at every character that is neither a letter nor a number; case kept.
    static std::vector<std::string> tokenize(std::string_view text);
    // Sentences ended by ".", "!", "?" or a line feed, trimmed; the unfinished tail is dropped.
    static std::vector<std::string> completeSentences(std::string_view text);
    static bool isLearnableSentence(std::string_view text, int64_t minimumWords);
    // The longest sentence learned, in bytes: a longer run without a full stop is pasted text,
    // not a sentence someone wrote.
    static constexpr size_t maxLearnedSentenceBytes = 4096;
    // The largest store file read, from the most the store can hold under `config`: each entry
    // at most 16 KiB (its text of at most maxLearnedSentenceBytes, its share of the names, its app
    // and site counts), each feedback record at most 1 KiB (a digest and four counts take about
    // 150 bytes), 1 MiB for the rest. A larger file is refused unread like an undecodable one.
    static uint64_t maxFileBytes(const Config& config);
    static const std::set<std::string>& stopwords();
    // Keywords of a text for the snippet query: of its last 12 lower-cased tokens, those of 3
    // characters or more that are no stopword.
    static std::set<std::string> keywords(std::string_view text);
    // The lower-cased, trimmed host without its trailing dot, or nothing when it is no plain host.
    static std::optional<std::string> validatedWebsiteHost(const std::optional<std::string>& host);

    // --- Inspection for tests ------------------------------------------------------------------
    struct NGramKey {
        std::vector<std::string> words;
        auto operator<=>(const NGramKey&) const = default;
    };
    struct NextWordPosting {
        int64_t entryIndex = 0;
        int64_t transitionIndex = 0;
        std::string candidate;
        auto operator<=>(const NextWordPosting&) const = default;
    };
    // The structures derived from the stored sentences, in a comparable form.
    struct DerivedState {
        std::map<std::string, int64_t> entryIndices;
        std::vector<std::set<std::string>> entryTokens;
        std::vector<std::vector<std::string>> entryWords;
        std::map<NGramKey, std::vector<NextWordPosting>> phraseIndex;
        std::map<std::string, int64_t> nameCounts;
        std::map<std::string, std::string> nameDisplay;
        bool operator==(const DerivedState&) const = default;
    };
    // As kept incrementally, and as a rebuild from the stored sentences would make them.
    DerivedState derivedState() const;
    DerivedState rebuiltDerivedState() const;
    // Blocks until every write queued so far (due debounced saves included) has finished.
    void waitForPendingWrites() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace corvel
