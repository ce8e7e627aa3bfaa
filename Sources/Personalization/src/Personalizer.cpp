// The personalizer: its lifecycle (load, migrate, save), learning, feedback, the two prompt
// queries, and the review and control operations of the settings window.
#include "Personalization/Personalizer.hpp"

#include "Derived.hpp"
#include "SaveQueue.hpp"
#include "StoreModel.hpp"

#include "Personalization/Crypto.hpp"
#include "Personalization/SecretStore.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {

namespace fs = std::filesystem;
using namespace personalization;
using Json = nlohmann::json;

namespace {

// A run of learned sentences is written once, this long after the last of them.
constexpr double saveDebounceSeconds = 0.15;
// Keyring item label shown by keyring managers.
constexpr const char* secretLabel = "Velmarin personalization key";

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

int64_t saturatingMul(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_mul_overflow(a, b, &out))
        return (a > 0) == (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

bool pathEntryExists(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::mutex& secretStoreLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<SecretStore>& installedSecretStore() {
    static std::shared_ptr<SecretStore> store;
    return store;
}

std::string provenanceLabel(const std::string& originKey) {
    if (originKey == "userAuthored") return "Typed by you";
    if (originKey == "acceptedSuggestion") return "Accepted from Velmarin";
    if (originKey == "mixed") return "Mixed typing and Velmarin";
    if (originKey == "legacy") return "Migrated history";
    return "Source unknown";
}

// Drops the least recently updated records past `maxRecords`, as adding one at the cap does.
void capFeedback(Store& store, int64_t maxRecords) {
    if (static_cast<int64_t>(store.feedback.size()) <= maxRecords) return;
    std::vector<std::pair<Date, std::string>> byAge;
    byAge.reserve(store.feedback.size());
    for (const auto& [key, counts] : store.feedback) byAge.emplace_back(counts.lastUpdated, key);
    const auto excess = static_cast<ptrdiff_t>(byAge.size()) - static_cast<ptrdiff_t>(maxRecords);
    std::nth_element(byAge.begin(), byAge.begin() + excess, byAge.end());
    for (ptrdiff_t i = 0; i < excess; ++i) store.feedback.erase(byAge[static_cast<size_t>(i)].second);
}

bool isEligible(const Entry& entry, const std::optional<std::string>& language) {
    return !(entry.language && language && *entry.language != *language);
}

} // namespace

// --- Enums and errors ------------------------------------------------------------------------

std::string Personalizer::toString(Origin origin) {
    switch (origin) {
    case Origin::userAuthored: return "userAuthored";
    case Origin::acceptedSuggestion: return "acceptedSuggestion";
    case Origin::mixed: return "mixed";
    case Origin::unattributed: return "unattributed";
    case Origin::legacy: return "legacy";
    }
    return "unattributed";
}

std::optional<Personalizer::Origin> Personalizer::originFromString(std::string_view raw) {
    for (Origin o : {Origin::userAuthored, Origin::acceptedSuggestion, Origin::mixed, Origin::unattributed, Origin::legacy})
        if (toString(o) == raw) return o;
    return std::nullopt;
}

std::string Personalizer::toString(FeedbackOutcome outcome) {
    switch (outcome) {
    case FeedbackOutcome::accepted: return "accepted";
    case FeedbackOutcome::escaped: return "escaped";
    case FeedbackOutcome::diverged: return "diverged";
    case FeedbackOutcome::deletedAfterAccept: return "deletedAfterAccept";
    }
    return "accepted";
}

std::optional<Personalizer::FeedbackOutcome> Personalizer::feedbackOutcomeFromString(std::string_view raw) {
    for (FeedbackOutcome o : {FeedbackOutcome::accepted, FeedbackOutcome::escaped, FeedbackOutcome::diverged,
                              FeedbackOutcome::deletedAfterAccept})
        if (toString(o) == raw) return o;
    return std::nullopt;
}

std::string Personalizer::toString(WriteBlock block) {
    switch (block) {
    case WriteBlock::none: return "none";
    case WriteBlock::unreadableFile: return "unreadableFile";
    case WriteBlock::undecodableFile: return "undecodableFile";
    case WriteBlock::newerSchema: return "newerSchema";
    case WriteBlock::backupFailed: return "backupFailed";
    }
    return "none";
}

Personalizer::PersistenceError::PersistenceError(Kind kind)
    : Error("Velmarin cannot modify personalization data until its existing store can be migrated safely."),
      kind_(kind) {}

std::string Personalizer::ReviewEntry::id() const { return lowerKey(text); }

// --- State -----------------------------------------------------------------------------------

struct Personalizer::Impl {
    Impl(std::optional<fs::path> file, Config cfg, LanguageDetector detect, const Clock* clk, MainQueue* timer)
        : config(cfg), fileURL(std::move(file)), detectLanguage(std::move(detect)), clock(clk), saveTimer(timer) {}

    const Config config;
    const std::optional<fs::path> fileURL;
    const LanguageDetector detectLanguage;
    std::string feedbackSecret;
    const Clock* clock;
    MainQueue* saveTimer;
    std::weak_ptr<Impl> self;

    // Written only while loading, before the object is shared.
    WriteBlock block = WriteBlock::none;
    std::optional<std::string> loadProblem;

    mutable std::mutex lock;
    SaveQueue saveQueue;
    // Why the last write failed; nothing after one that succeeded.
    mutable std::mutex saveProblemLock;
    mutable std::optional<std::string> saveProblem;
    int64_t saveGeneration = 0;
    Store store;
    Derived derived;

    Date now() const { return clock ? clock->wallNow() : std::chrono::system_clock::now(); }
    bool blocked() const { return block != WriteBlock::none; }

    fs::path backupPath(int64_t version) const {
        return fileURL->parent_path() / (fileURL->stem().string() + ".v" + std::to_string(version) + ".json");
    }

    // What the user is told, and why: `problem` names the file and what is wrong with it.
    void blockWrites(WriteBlock reason, const std::string& problem) {
        block = reason;
        std::string told = problem;
        if (!told.empty() && told.back() != '.') told += '.';
        told += reason == WriteBlock::backupFailed
                    ? " Its sentences are used, but nothing new is kept while Velmarin runs, and the file has been "
                      "left untouched."
                    : " Learned sentences are neither used nor kept while Velmarin runs, and the file has been left "
                      "untouched. To start afresh, move the file elsewhere, then quit Velmarin and start it again.";
        loadProblem = std::move(told);
        clog("Personalization: writes blocked (" + Personalizer::toString(reason) + ")");
    }

    void load();
    void loadFile();
    void sweepTemporaries() const;
    void save();
    void scheduleSave();
    void writeThrowing(const Store& s) const;
    void write(const Store& s) const;
    // The store as it now stands, written and checked at once (under `lock`, on the save queue): a
    // failed write brings back `kept`, the store from before the change, and the error goes on.
    void writeCheckedLocked(Store kept);
    void learnNew(const std::string& trimmed, const std::optional<std::string>& language,
                  const std::optional<std::string>& app, const std::optional<std::string>& host, Origin origin);
    void applyCap(const std::optional<std::string>& language);
    std::optional<std::string> feedbackKey(const std::string& prefix, const std::string& suggestion,
                                           const std::optional<std::string>& app,
                                           const std::optional<std::string>& host,
                                           const std::optional<std::string>& language) const;
    void resetLocked() {
        store = Store{};
        derived.clear();
    }
};

// --- Loading, migration, saving -------------------------------------------------------------

void Personalizer::Impl::writeCheckedLocked(Store kept) {
    ++saveGeneration;
    try {
        writeThrowing(store);
    } catch (...) {
        store = std::move(kept);
        rebuildDerivedState(store, derived, false);
        throw;
    }
}

uint64_t Personalizer::maxFileBytes(const Config& config) {
    const auto sentences = static_cast<uint64_t>(std::clamp<int64_t>(config.maxSentences, 0, 1 << 20));
    const auto records = static_cast<uint64_t>(std::clamp<int64_t>(config.maxFeedbackRecords, 0, 1 << 20));
    return sentences * (16u << 10) + records * (1u << 10) + (1u << 20);
}

void Personalizer::Impl::load() {
    if (!fileURL) return;
    loadFile();
    if (!blocked()) sweepTemporaries();
}

// A write interrupted by a crash leaves its temporary file beside the store. It holds the user's
// sentences, so it must not linger (least of all after the user cleared everything).
void Personalizer::Impl::sweepTemporaries() const {
    const fs::path folder = fileURL->parent_path().empty() ? fs::path(".") : fileURL->parent_path();
    const std::string prefix = "." + fileURL->filename().string() + ".tmp-";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::error_code typeError;
        if (it->is_directory(typeError)) continue;
        ::unlink(it->path().c_str());
    }
}

void Personalizer::Impl::loadFile() {
    const uint64_t limit = maxFileBytes(config);
    const std::string shown = "\u201C" + fileURL->string() + "\u201D";
    std::string bytes;
    try {
        // A FIFO, a device or a folder is refused unread, and so is a file larger than the
        // store can ever be; either stays as it is.
        bytes = readFile(*fileURL, limit);
    } catch (const FileError& e) {
        if (e.isTooLarge())
            blockWrites(WriteBlock::undecodableFile, e.what());
        else if (pathEntryExists(*fileURL))
            blockWrites(WriteBlock::unreadableFile, e.what());
        return;
    }
    const std::optional<StoreOutline> outline = outlineStore(bytes);
    if (!outline) {
        blockWrites(WriteBlock::undecodableFile, "Couldn't read " + shown + ": it is not valid JSON text in UTF-8");
        return;
    }
    auto newer = [&](int64_t version) {
        blockWrites(WriteBlock::newerSchema, "Couldn't read " + shown + ": a newer version of Velmarin wrote it "
                                             "(store version " + std::to_string(version) + ")");
    };
    if (outline->isObject && outline->schemaVersion && *outline->schemaVersion > currentSchemaVersion) {
        newer(*outline->schemaVersion);
        return;
    }
    // The store keeps only its newest sentences, as learning does: of a file that holds more,
    // the older ones are let go while it is read, so memory follows the cap and not the file.
    // The entries come first, then the legacy sentences. (A list given twice is read whole.)
    const int64_t keep = std::max<int64_t>(config.maxSentences, 0);
    int64_t letGoByCap = 0;
    std::function<bool(ListItem)> drop = [](ListItem) { return false; };
    std::vector<char> kept[2]; // versions 1 and 2: by list (entries, legacy sentences) and place
    if (outline->schemaVersion && *outline->schemaVersion >= 3 && !outline->listRepeated) {
        const int64_t excess = std::max<int64_t>(outline->entries + outline->sentences - keep, 0);
        const int64_t dropEntries = std::min(excess, outline->entries);
        const int64_t dropSentences = excess - dropEntries;
        letGoByCap = excess;
        drop = [dropEntries, dropSentences](ListItem at) {
            return at.index < (at.legacySentence ? dropSentences : dropEntries);
        };
    } else if (outline->schemaVersion && !outline->listRepeated) {
        // Versions 1 and 2 keep only the learnable sentences (below), and of those the newest: a
        // first pass that keeps only the texts tells which ones, judged from the newest back.
        std::vector<std::string> texts[2];
        visitListTexts(bytes, [&](ListItem at, std::string_view text) { texts[at.legacySentence].emplace_back(text); });
        int64_t room = keep;
        for (int list = 1; list >= 0; --list) {
            kept[list].assign(texts[list].size(), 0);
            for (size_t i = texts[list].size(); i-- > 0;) {
                if (room == 0) {
                    // Past the cap nothing is judged: the older ones all go.
                    letGoByCap += static_cast<int64_t>(i + 1);
                    break;
                }
                if (isLearnableSentence(texts[list][i], config.minWordsPerSentence)) {
                    kept[list][i] = 1;
                    --room;
                }
            }
        }
        drop = [&kept](ListItem at) {
            const std::vector<char>& list = kept[at.legacySentence];
            return at.index < static_cast<int64_t>(list.size()) && !list[static_cast<size_t>(at.index)];
        };
    }
    std::optional<Store> decoded = decodeStoreDropping(bytes, drop);
    if (!decoded) {
        blockWrites(WriteBlock::undecodableFile,
                    "Couldn't read " + shown + ": it holds a value of the wrong type or lacks a required one");
        return;
    }
    if (decoded->schemaVersion > currentSchemaVersion) {
        newer(decoded->schemaVersion);
        return;
    }
    const int64_t version = decoded->schemaVersion;
    const bool needsMigration = version != currentSchemaVersion || decoded->sentences.has_value();

    std::vector<Entry> entries = std::move(decoded->entries);
    if (decoded->sentences) {
        for (const std::string& sentence : *decoded->sentences) {
            Entry legacy;
            legacy.text = sentence;
            if (detectLanguage) legacy.language = detectLanguage(sentence);
            legacy.occurrenceCount = 1;
            legacy.originCounts = {{toString(Origin::legacy), 1}};
            entries.push_back(std::move(legacy));
        }
    }
    const bool oldNames = version <= 2;
    if (oldNames) {
        std::erase_if(entries, [&](const Entry& e) { return !isLearnableSentence(e.text, config.minWordsPerSentence); });
        decoded->nameCounts.clear();
        decoded->nameDisplay.clear();
    }
    for (Entry& entry : entries) {
        std::map<std::string, int64_t> hosts;
        for (const auto& [host, count] : entry.websiteOccurrences)
            if (auto valid = validatedWebsiteHost(host)) hosts[*valid] = saturatingAdd(hosts[*valid], count);
        entry.websiteOccurrences = std::move(hosts);
    }
    const int64_t held = static_cast<int64_t>(entries.size()) + letGoByCap;
    const bool overCap = static_cast<int64_t>(entries.size()) > keep;
    if (overCap) entries.erase(entries.begin(), entries.end() - keep);
    store.schemaVersion = currentSchemaVersion;
    store.entries = std::move(entries);
    store.sentences.reset();
    store.nameCounts = std::move(decoded->nameCounts);
    store.nameDisplay = std::move(decoded->nameDisplay);
    store.feedback = std::move(decoded->feedback);
    // Names of sentences let go are counted down as an eviction would; the oldest feedback goes
    // first, as when a record is added at the cap.
    const bool letGo = held > static_cast<int64_t>(store.entries.size());
    if (letGo && !oldNames) pruneNamesToStoredEntries(store);
    capFeedback(store, std::max<int64_t>(config.maxFeedbackRecords, 0));
    if (letGo)
        clog("Personalization: kept the newest " + std::to_string(store.entries.size()) + " of " +
             std::to_string(held) + " sentences");
    rebuildDerivedState(store, derived, oldNames);

    if (!needsMigration) return;
    const fs::path backup = backupPath(std::clamp<int64_t>(version, 1, 3));
    auto backupFailed = [&](const fs::path& at, const std::string& why) {
        blockWrites(WriteBlock::backupFailed, "Couldn't bring " + shown + " up to this version's format: its backup \u201C" +
                                                  at.string() + "\u201D could not be made (" + why + ")");
    };
    if (!pathEntryExists(backup)) {
        try {
            atomicWrite(backup, bytes, 0600);
        } catch (const FileError& e) {
            backupFailed(backup, e.what());
            return;
        }
    }
    try {
        if (readFile(backup, limit) != bytes) {
            backupFailed(backup, "it differs from the file");
            return;
        }
    } catch (const FileError& e) {
        backupFailed(backup, e.what());
        return;
    }
    clog("Personalization: migrated schema=" + std::to_string(version) + " entries=" +
         std::to_string(store.entries.size()));
    save();
}

void Personalizer::Impl::writeThrowing(const Store& s) const {
    const std::string bytes = encodeStore(s);
    // A file that the next start would refuse as too large is not written.
    if (bytes.size() > maxFileBytes(config))
        throw FileError("Couldn't save “" + fileURL->string() + "”: the store would be larger than it may be",
                        *fileURL, std::make_error_code(std::errc::file_too_large));
    const fs::path folder = fileURL->parent_path();
    if (!folder.empty()) createDirectories(folder, 0700);
    atomicWrite(*fileURL, bytes, 0600);
}

void Personalizer::Impl::write(const Store& s) const {
    try {
        writeThrowing(s);
        std::lock_guard guard(saveProblemLock);
        saveProblem.reset();
    } catch (const FileError& e) {
        // Memory keeps every change and the next write tries again. Logged when the problem
        // starts or changes, not at every write while it lasts.
        std::lock_guard guard(saveProblemLock);
        if (saveProblem != e.what()) clog("Personalization: save failed (errno=" + std::to_string(e.code().value()) + ")");
        saveProblem = e.what();
    }
}

void Personalizer::Impl::save() {
    if (!fileURL || blocked()) return;
    saveQueue.sync([this] {
        Store copy;
        {
            std::lock_guard guard(lock);
            ++saveGeneration;
            copy = store;
        }
        write(copy);
    });
}

void Personalizer::Impl::scheduleSave() {
    if (!fileURL || blocked()) return;
    int64_t generation;
    {
        std::lock_guard guard(lock);
        generation = ++saveGeneration;
    }
    std::weak_ptr<Impl> weak = self;
    auto work = [weak, generation] {
        auto me = weak.lock();
        if (!me) return;
        Store copy;
        {
            std::lock_guard guard(me->lock);
            if (me->saveGeneration != generation) return;
            copy = me->store;
        }
        me->write(copy);
    };
    if (saveTimer) {
        saveTimer->postAfter(saveDebounceSeconds, [weak, work] {
            if (auto me = weak.lock()) me->saveQueue.async(work);
        });
    } else {
        saveQueue.asyncAfter(saveDebounceSeconds, work);
    }
}

// --- Feedback key -----------------------------------------------------------------------------

void Personalizer::installSecretStore(std::shared_ptr<SecretStore> store) {
    std::lock_guard guard(secretStoreLock());
    installedSecretStore() = std::move(store);
}

std::string Personalizer::fallbackFeedbackSecret() {
    static const std::string key = [] {
        std::string bytes(secretLength, '\0');
        if (!crypto::randomBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())) {
            std::random_device device;
            for (char& c : bytes) c = static_cast<char>(device() & 0xff);
        }
        return bytes;
    }();
    return key;
}

std::string Personalizer::loadOrCreateFeedbackSecret(SecretStore* store,
                                                     const std::function<bool(unsigned char*, size_t)>& randomBytes) {
    if (!store) return fallbackFeedbackSecret();
    // Where the key came from goes to the log (never the key): digests that differ between runs
    // are explained by it.
    if (auto existing = store->read(secretService, secretAccount); existing && existing->size() == secretLength) {
        clog("personalization: feedback key read from the keyring");
        return *existing;
    }
    auto runKey = [] {
        clog("personalization: the keyring cannot be used now; the feedback key lasts for this run");
        return fallbackFeedbackSecret();
    };
    std::string fresh(secretLength, '\0');
    auto* out = reinterpret_cast<unsigned char*>(fresh.data());
    const bool filled = randomBytes ? randomBytes(out, fresh.size()) : crypto::randomBytes(out, fresh.size());
    if (!filled) return runKey();
    // Storing replaces an item of the wrong length, so a damaged item heals instead of leaving
    // the install on a per-process key for good.
    if (store->store(secretService, secretAccount, secretLabel, fresh)) {
        clog("personalization: feedback key stored in the keyring");
        return fresh;
    }
    if (auto again = store->read(secretService, secretAccount); again && again->size() == secretLength) {
        clog("personalization: feedback key read from the keyring");
        return *again;
    }
    return runKey();
}

std::optional<std::string> Personalizer::Impl::feedbackKey(const std::string& prefix, const std::string& suggestion,
                                                           const std::optional<std::string>& app,
                                                           const std::optional<std::string>& host,
                                                           const std::optional<std::string>& language) const {
    const auto prefixTokens = tokenize(prefix);
    if (prefixTokens.empty()) return std::nullopt;
    const auto suggestionTokens = tokenize(suggestion);
    if (suggestionTokens.empty()) return std::nullopt;
    std::vector<std::string> last;
    for (size_t k = prefixTokens.size() > 3 ? prefixTokens.size() - 3 : 0; k < prefixTokens.size(); ++k)
        last.push_back(lowerKey(prefixTokens[k]));
    std::vector<std::string> fields{text::join(last, " "), lowerKey(suggestionTokens.front()), language.value_or("?"),
                                    app.value_or("?")};
    if (host) fields.push_back(*host);
    const auto digest = crypto::hmacSha256(feedbackSecret, text::join(fields, "\x1f"));
    return crypto::hex(digest.data(), digest.size());
}

// --- Construction -----------------------------------------------------------------------------

Personalizer::Personalizer(std::optional<fs::path> fileURL, Config config, LanguageDetector detectLanguage,
                           std::optional<std::string> feedbackSecret, const Clock* clock, MainQueue* saveTimer)
    : impl_(std::make_shared<Impl>(std::move(fileURL), config, std::move(detectLanguage), clock, saveTimer)) {
    impl_->self = impl_;
    if (feedbackSecret) {
        impl_->feedbackSecret = std::move(*feedbackSecret);
    } else {
        std::shared_ptr<SecretStore> store;
        {
            std::lock_guard guard(secretStoreLock());
            store = installedSecretStore();
        }
        impl_->feedbackSecret = loadOrCreateFeedbackSecret(store.get());
    }
    impl_->load();
}

Personalizer::~Personalizer() { impl_->saveQueue.shutdown(); }

const Personalizer::Config& Personalizer::config() const { return impl_->config; }
const std::optional<fs::path>& Personalizer::fileURL() const { return impl_->fileURL; }
Personalizer::WriteBlock Personalizer::writeBlock() const { return impl_->block; }
const std::optional<std::string>& Personalizer::loadProblem() const { return impl_->loadProblem; }

std::optional<std::string> Personalizer::saveProblem() const {
    std::lock_guard guard(impl_->saveProblemLock);
    return impl_->saveProblem;
}

void Personalizer::flush() { impl_->save(); }

void Personalizer::waitForPendingWrites() const { impl_->saveQueue.drain(); }

// --- Learning ----------------------------------------------------------------------------------

void Personalizer::Impl::learnNew(const std::string& trimmed, const std::optional<std::string>& language,
                                  const std::optional<std::string>& app, const std::optional<std::string>& host,
                                  Origin origin) {
    const std::optional<std::string> detected = detectLanguage ? detectLanguage(trimmed) : std::nullopt;
    Entry entry;
    entry.text = trimmed;
    entry.language = detected;
    entry.firstSeenAt = entry.lastSeenAt = now();
    entry.occurrenceCount = 1;
    if (app) entry.appOccurrences[*app] = 1;
    if (host) entry.websiteOccurrences[*host] = 1;
    entry.originCounts[toString(origin)] = 1;
    store.entries.push_back(std::move(entry));
    appendEntry(derived, store.entries.back());
    indexEntry(derived, store.entries.size() - 1);
    updateNames(store, trimmed, detected ? detected : language);
    applyCap(language);
}

void Personalizer::Impl::applyCap(const std::optional<std::string>& language) {
    if (static_cast<int64_t>(store.entries.size()) <= config.maxSentences) return;
    const Entry removed = std::move(store.entries.front());
    store.entries.erase(store.entries.begin());
    evictOldest(derived, lowerKey(removed.text));
    removeNames(store, removed.text, removed.language ? removed.language : language);
}

void Personalizer::recordCompletedSentence(const std::string& text, const std::optional<std::string>& language,
                                           const std::optional<std::string>& appBundleID,
                                           const std::optional<std::string>& websiteHost, Origin origin) {
    Impl& d = *impl_;
    if (d.blocked()) return;
    const auto host = validatedWebsiteHost(websiteHost);
    if (origin != Origin::userAuthored && origin != Origin::acceptedSuggestion && origin != Origin::mixed) return;
    const std::string trimmed = text::trimmed(text);
    if (trimmed.size() > maxLearnedSentenceBytes || !isLearnableSentence(trimmed, d.config.minWordsPerSentence))
        return;
    {
        std::lock_guard guard(d.lock);
        auto it = d.derived.entryIndices.find(lowerKey(trimmed));
        if (it != d.derived.entryIndices.end()) {
            Entry& entry = d.store.entries[d.derived.position(it->second)];
            entry.occurrenceCount = saturatingAdd(entry.occurrenceCount, 1);
            entry.lastSeenAt = d.now();
            if (appBundleID) entry.appOccurrences[*appBundleID] = saturatingAdd(entry.appOccurrences[*appBundleID], 1);
            if (host) entry.websiteOccurrences[*host] = saturatingAdd(entry.websiteOccurrences[*host], 1);
            auto& originCount = entry.originCounts[toString(origin)];
            originCount = saturatingAdd(originCount, 1);
        } else {
            d.learnNew(trimmed, language, appBundleID, host, origin);
        }
    }
    d.scheduleSave();
}

void Personalizer::record(const std::string& text, const std::optional<std::string>& language,
                          const std::optional<std::string>& appBundleID, const std::optional<std::string>& websiteHost,
                          Origin origin) {
    Impl& d = *impl_;
    if (d.blocked()) return;
    const auto host = validatedWebsiteHost(websiteHost);
    bool changed = false;
    {
        std::lock_guard guard(d.lock);
        for (const std::string& sentence : completeSentences(text)) {
            if (sentence.size() > maxLearnedSentenceBytes ||
                !isLearnableSentence(sentence, d.config.minWordsPerSentence))
                continue;
            auto it = d.derived.entryIndices.find(lowerKey(sentence));
            if (it == d.derived.entryIndices.end()) {
                d.learnNew(sentence, language, appBundleID, host, origin);
                changed = true;
                continue;
            }
            Entry& entry = d.store.entries[d.derived.position(it->second)];
            auto addMissing = [&](std::map<std::string, int64_t>& counts, const std::string& key) {
                if (counts.emplace(key, 1).second) changed = true;
            };
            if (appBundleID) addMissing(entry.appOccurrences, *appBundleID);
            if (host) addMissing(entry.websiteOccurrences, *host);
            addMissing(entry.originCounts, toString(origin));
        }
    }
    if (changed) d.save();
}

void Personalizer::recordFeedback(FeedbackOutcome outcome, const std::string& prefix, const std::string& suggestion,
                                  const std::optional<std::string>& appBundleID,
                                  const std::optional<std::string>& websiteHost,
                                  const std::optional<std::string>& language) {
    Impl& d = *impl_;
    if (d.blocked()) return;
    const auto host = validatedWebsiteHost(websiteHost);
    if (d.config.maxFeedbackRecords < 1) return;
    const auto key = d.feedbackKey(prefix, suggestion, appBundleID, host, language);
    if (!key) return;
    std::lock_guard guard(d.lock);
    auto& feedback = d.store.feedback;
    if (!feedback.contains(*key) && static_cast<int64_t>(feedback.size()) >= d.config.maxFeedbackRecords) {
        auto oldest = std::min_element(feedback.begin(), feedback.end(), [](const auto& a, const auto& b) {
            return a.second.lastUpdated < b.second.lastUpdated;
        });
        feedback.erase(oldest);
    }
    FeedbackCounts& counts = feedback[*key];
    int64_t* counter = nullptr;
    switch (outcome) {
    case FeedbackOutcome::accepted: counter = &counts.accepted; break;
    case FeedbackOutcome::escaped: counter = &counts.escaped; break;
    case FeedbackOutcome::diverged: counter = &counts.diverged; break;
    case FeedbackOutcome::deletedAfterAccept: counter = &counts.deletedAfterAccept; break;
    }
    *counter = saturatingAdd(*counter, 1);
    counts.lastUpdated = d.now();
}

// --- Queries -----------------------------------------------------------------------------------

std::vector<std::string> Personalizer::snippets(const std::string& text, const std::optional<std::string>& language,
                                                const std::optional<std::string>& appBundleID,
                                                const std::optional<std::string>& websiteHost, int64_t limit) const {
    const Impl& d = *impl_;
    const auto host = validatedWebsiteHost(websiteHost);
    std::lock_guard guard(d.lock);
    const auto& entries = d.store.entries;
    if (entries.empty()) return {};
    const auto words = keywords(text);
    struct Candidate {
        size_t entry;
        int64_t score;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (!isEligible(entry, language)) continue;
        int64_t shared = 0;
        for (const auto& w : words) shared += d.derived.entryTokens[i].contains(w) ? 1 : 0;
        if (shared == 0) continue;
        const int64_t websiteBonus = host && entry.websiteOccurrences.contains(*host) ? 100'000 : 0;
        const int64_t appBonus = appBundleID && entry.appOccurrences.contains(*appBundleID) ? 10'000 : 0;
        candidates.push_back({i, shared * 1'000'000 + websiteBonus + appBonus + static_cast<int64_t>(i)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    if (candidates.empty()) return {};
    const size_t chosen = static_cast<size_t>(std::clamp<int64_t>(limit, 0, static_cast<int64_t>(candidates.size())));
    std::vector<std::string> out;
    std::vector<std::string> fullTexts;
    for (size_t k = 0; k < chosen; ++k) {
        const std::string& sentence = entries[candidates[k].entry].text;
        fullTexts.push_back(lowerKey(sentence));
        const int64_t maxChars = std::max<int64_t>(d.config.maxSnippetChars, 0);
        if (static_cast<int64_t>(text::graphemeCount(sentence)) > maxChars)
            out.push_back(text::prefixGraphemes(sentence, static_cast<size_t>(maxChars)) + "\u2026");
        else
            out.push_back(sentence);
    }
    const auto tokens = tokenize(text::join(fullTexts, " "));
    const std::set<std::string> tokenSet(tokens.begin(), tokens.end());
    std::vector<std::pair<std::string, int64_t>> names;
    for (const auto& [name, count] : d.store.nameCounts)
        if (count >= 2 && tokenSet.contains(name)) names.emplace_back(name, count);
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> display;
    for (size_t k = 0; k < names.size() && k < 6; ++k) {
        auto it = d.store.nameDisplay.find(names[k].first);
        if (it != d.store.nameDisplay.end()) display.push_back(it->second);
    }
    if (!display.empty()) out.push_back("Names/terms in this context: " + text::join(display, ", "));
    return out;
}

std::vector<std::string> Personalizer::nextWordCandidates(const std::string& text,
                                                          const std::optional<std::string>& language,
                                                          const std::optional<std::string>& appBundleID,
                                                          const std::optional<std::string>& websiteHost,
                                                          int64_t limit) const {
    const Impl& d = *impl_;
    const auto host = validatedWebsiteHost(websiteHost);
    std::lock_guard guard(d.lock);
    if (limit < 1) return {};
    const auto tokens = tokenize(text);
    if (tokens.empty()) return {};
    const std::string last = lowerKey(tokens.back());
    std::vector<size_t> lengths;
    for (size_t n = std::min<size_t>(3, tokens.size()); n >= 2; --n) lengths.push_back(n);
    if (text::graphemeCount(tokens.back()) > 4) lengths.push_back(1);

    struct Record {
        std::string display;
        int64_t match, sameWebsite, sameApp, occurrences, feedback, recency;
    };
    std::vector<Record> records;
    std::unordered_map<std::string, size_t> recordIndex;
    std::set<std::tuple<int64_t, int64_t, std::string>> seen;
    const auto& entries = d.store.entries;

    auto feedbackScore = [&](const std::string& candidate) -> int64_t {
        const FeedbackCounts* found = nullptr;
        if (auto key = d.feedbackKey(text, candidate, appBundleID, host, language)) {
            auto it = d.store.feedback.find(*key);
            if (it != d.store.feedback.end()) found = &it->second;
        }
        if (!found && host) {
            if (auto key = d.feedbackKey(text, candidate, appBundleID, std::nullopt, language)) {
                auto it = d.store.feedback.find(*key);
                if (it != d.store.feedback.end()) found = &it->second;
            }
        }
        if (!found) return 0;
        int64_t score = saturatingMul(2, found->accepted);
        score = saturatingAdd(score, -std::max(found->escaped, -std::numeric_limits<int64_t>::max()));
        score = saturatingAdd(score, -std::max(found->diverged, -std::numeric_limits<int64_t>::max()));
        score = saturatingAdd(score, saturatingMul(-5, found->deletedAfterAccept));
        return score;
    };

    for (size_t length : lengths) {
        std::vector<std::string> context;
        for (size_t k = tokens.size() - length; k < tokens.size(); ++k) context.push_back(lowerKey(tokens[k]));
        auto postingsIt = d.derived.phraseIndex.find(ngramKey(context));
        if (postingsIt == d.derived.phraseIndex.end()) continue;
        for (const NextWordPosting& posting : postingsIt->second) {
            if (!seen.emplace(posting.entryIndex, posting.transitionIndex, posting.candidate).second) continue;
            const int64_t position = posting.entryIndex - d.derived.first;
            if (position < 0 || position >= static_cast<int64_t>(entries.size())) continue;
            const Entry& entry = entries[static_cast<size_t>(position)];
            if (!isEligible(entry, language)) continue;
            const std::string lowerCandidate = lowerKey(posting.candidate);
            if (lowerCandidate == last) continue;
            if (!startsWithLetter(posting.candidate)) continue;
            const int64_t sameWebsite = host && entry.websiteOccurrences.contains(*host) ? 1 : 0;
            const int64_t sameApp = appBundleID && entry.appOccurrences.contains(*appBundleID) ? 1 : 0;
            const int64_t score = feedbackScore(posting.candidate);
            const int64_t weight = std::max<int64_t>(entry.occurrenceCount, 1);
            const auto match = static_cast<int64_t>(length);
            auto found = recordIndex.find(lowerCandidate);
            if (found == recordIndex.end()) {
                recordIndex.emplace(lowerCandidate, records.size());
                records.push_back({posting.candidate, match, sameWebsite, sameApp, weight, score, position});
                continue;
            }
            Record& r = records[found->second];
            r.occurrences = saturatingAdd(r.occurrences, weight);
            r.match = std::max(r.match, match);
            r.sameWebsite = std::max(r.sameWebsite, sameWebsite);
            r.sameApp = std::max(r.sameApp, sameApp);
            r.feedback = std::max(r.feedback, score);
            r.recency = std::max(r.recency, position);
        }
    }
    std::erase_if(records, [](const Record& r) { return r.feedback < -2; });
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        const auto ka = std::tie(a.match, a.sameWebsite, a.sameApp, a.occurrences, a.feedback, a.recency);
        const auto kb = std::tie(b.match, b.sameWebsite, b.sameApp, b.occurrences, b.feedback, b.recency);
        if (ka != kb) return ka > kb;
        return text::localizedCaseInsensitiveCompare(a.display, b.display) < 0;
    });
    std::vector<std::string> out;
    for (size_t k = 0; k < records.size() && static_cast<int64_t>(k) < limit; ++k) out.push_back(records[k].display);
    return out;
}

// --- Review and control --------------------------------------------------------------------

int64_t Personalizer::learnedCount() const {
    std::lock_guard guard(impl_->lock);
    return static_cast<int64_t>(impl_->store.entries.size());
}

std::vector<Personalizer::ReviewEntry> Personalizer::reviewEntries() const {
    std::vector<Entry> entries;
    {
        std::lock_guard guard(impl_->lock);
        entries = impl_->store.entries;
    }
    std::vector<ReviewEntry> rows;
    rows.reserve(entries.size());
    for (Entry& entry : entries) {
        ReviewEntry row;
        row.text = std::move(entry.text);
        row.language = std::move(entry.language);
        row.firstSeenAt = entry.firstSeenAt;
        row.lastSeenAt = entry.lastSeenAt;
        row.occurrenceCount = entry.occurrenceCount;
        row.appOccurrences = std::move(entry.appOccurrences);
        row.websiteOccurrences = std::move(entry.websiteOccurrences);
        for (const auto& [key, count] : entry.originCounts) {
            auto& total = row.provenance[provenanceLabel(key)];
            total = saturatingAdd(total, count);
        }
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ReviewEntry& a, const ReviewEntry& b) {
        return a.lastSeenAt.value_or(Date::min()) > b.lastSeenAt.value_or(Date::min());
    });
    return rows;
}

std::string Personalizer::exportReviewData() const {
    Json sentences = Json::array();
    for (const ReviewEntry& row : reviewEntries()) {
        Json item = Json::object();
        item["text"] = row.text;
        if (row.language) item["language"] = *row.language;
        if (row.firstSeenAt) item["firstSeenAt"] = iso8601(*row.firstSeenAt);
        if (row.lastSeenAt) item["lastSeenAt"] = iso8601(*row.lastSeenAt);
        item["occurrenceCount"] = row.occurrenceCount;
        item["appOccurrences"] = Json(row.appOccurrences);
        item["websiteOccurrences"] = Json(row.websiteOccurrences);
        item["provenance"] = Json(row.provenance);
        sentences.push_back(std::move(item));
    }
    Json document = Json::object();
    document["generatedAt"] = iso8601(impl_->now());
    document["sentences"] = std::move(sentences);
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

void Personalizer::writeReviewExport(const fs::path& path) const { atomicWrite(path, exportReviewData(), 0600); }

bool Personalizer::deleteReviewEntry(const std::string& id) {
    Impl& d = *impl_;
    const std::string key = text::nfc(id);
    auto removeLocked = [&d, &key]() -> bool {
        auto it = d.derived.entryIndices.find(key);
        if (it == d.derived.entryIndices.end()) return false;
        d.store.entries.erase(d.store.entries.begin() + static_cast<ptrdiff_t>(d.derived.position(it->second)));
        rebuildDerivedState(d.store, d.derived, false);
        pruneNamesToStoredEntries(d.store);
        return true;
    };
    if (!d.fileURL) {
        std::lock_guard guard(d.lock);
        return removeLocked();
    }
    if (d.blocked()) throw PersistenceError(PersistenceError::Kind::writesBlocked);
    bool removed = false;
    d.saveQueue.sync([&] {
        std::lock_guard guard(d.lock);
        if (!d.derived.entryIndices.contains(key)) return;
        Store kept = d.store;
        removeLocked();
        d.writeCheckedLocked(std::move(kept));
        removed = true;
    });
    return removed;
}

void Personalizer::clear() {
    Impl& d = *impl_;
    if (d.blocked()) throw PersistenceError(PersistenceError::Kind::writesBlocked);
    if (!d.fileURL) {
        std::lock_guard guard(d.lock);
        d.resetLocked();
        return;
    }
    // Unlike a debounced save, a failed clear must not leave the user believing the data is
    // gone while the file still holds it: the write is checked and memory restored on failure.
    d.saveQueue.sync([&] {
        std::lock_guard guard(d.lock);
        Store kept = std::move(d.store);
        d.resetLocked();
        d.writeCheckedLocked(std::move(kept));
    });
    d.sweepTemporaries();
    // The backups of earlier migrations hold the same sentences; clearing must not leave them.
    bool removedAny = false;
    for (int64_t version = 1; version <= 3; ++version) {
        const fs::path backup = d.backupPath(version);
        if (::unlink(backup.c_str()) == 0) {
            removedAny = true;
        } else if (errno != ENOENT) {
            const std::error_code code(errno, std::generic_category());
            throw FileError("Couldn't delete “" + backup.string() + "”: " + code.message(), backup, code);
        }
    }
    if (removedAny) {
        const int folder = ::open(d.fileURL->parent_path().empty() ? "." : d.fileURL->parent_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
}

// --- Inspection ------------------------------------------------------------------------------

Personalizer::DerivedState Personalizer::derivedState() const {
    std::lock_guard guard(impl_->lock);
    return snapshot(impl_->store, impl_->derived);
}

Personalizer::DerivedState Personalizer::rebuiltDerivedState() const {
    Store copy;
    {
        std::lock_guard guard(impl_->lock);
        copy = impl_->store;
    }
    Derived fresh;
    rebuildDerivedState(copy, fresh, true);
    return snapshot(copy, fresh);
}

} // namespace corvel
