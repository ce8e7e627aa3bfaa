// Suggestion feedback: the digest of a situation, the cap, and where the digest key comes from.
#include "Fixture.hpp"

#include "Personalization/Crypto.hpp"
#include "Personalization/SecretStore.hpp"

#include <condition_variable>

namespace corvel {
namespace {

using namespace testsupport;
using Json = nlohmann::json;
using Outcome = Personalizer::FeedbackOutcome;

TEST(PersonalizationCrypto, HmacKnownAnswers) {
    // RFC 4231 test case 2, and the digest of the situation example of the feedback key under the
    // key bytes 00..1f; both also computed with python3's hmac module:
    //   python3 -c "import hmac,hashlib; print(hmac.new(b'Jefe', b'what do ya want for nothing?',
    //     hashlib.sha256).hexdigest())"
    const auto jefe = crypto::hmacSha256("Jefe", "what do ya want for nothing?");
    EXPECT_EQ(crypto::hex(jefe.data(), jefe.size()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    //   python3 -c "import hmac,hashlib; print(hmac.new(bytes(range(32)), 'much for the\x1fhelp\x1fen\x1f'
    //     'org.example.editor\x1fexample.com'.encode(), hashlib.sha256).hexdigest())"
    const auto situation =
        crypto::hmacSha256(fixedKey(), "much for the\x1fhelp\x1f" "en\x1forg.example.editor\x1f" "example.com");
    EXPECT_EQ(crypto::hex(situation.data(), situation.size()),
              "891d29e4bc2148422f628437f27ccb64a0c5dff5ae32dde8ff48b0a0bfa85e1c");
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(crypto::randomBytes(a, sizeof a));
    ASSERT_TRUE(crypto::randomBytes(b, sizeof b));
    EXPECT_NE(crypto::hex(a, 32), crypto::hex(b, 32));
}

std::set<std::string> digestsOnDisk(Personalizer& p, const fs::path& file) {
    p.flush();
    std::set<std::string> out;
    const Json document = readJson(file);
    for (const auto& [key, value] : document["feedback"].items()) out.insert(key);
    return out;
}

TEST(PersonalizationFeedback, SituationsAndTheirDigests) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file);
    p->recordFeedback(Outcome::accepted, "Thanks so much for the", "help with this", "org.example.editor",
                      "Example.com.", "en");
    EXPECT_EQ(digestsOnDisk(*p, file),
              std::set<std::string>{"891d29e4bc2148422f628437f27ccb64a0c5dff5ae32dde8ff48b0a0bfa85e1c"});
    // Only the last three words count, in lower case; the suggestion's first word decides.
    p->recordFeedback(Outcome::escaped, "...much FOR the", "HELP!", "org.example.editor", "example.com", "en");
    EXPECT_EQ(digestsOnDisk(*p, file).size(), 1u);
    EXPECT_EQ(readJson(file)["feedback"]["891d29e4bc2148422f628437f27ccb64a0c5dff5ae32dde8ff48b0a0bfa85e1c"]["escaped"], 1);
    // Without a website, with another language, or with an invalid host (counted as none): new situations.
    p->recordFeedback(Outcome::accepted, "much for the", "help", "org.example.editor", std::nullopt, "en");
    p->recordFeedback(Outcome::accepted, "much for the", "help", "org.example.editor", "example.com", "de");
    p->recordFeedback(Outcome::diverged, "much for the", "help", "org.example.editor", "bad host:8080", "en");
    const auto digests = digestsOnDisk(*p, file);
    EXPECT_EQ(digests.size(), 3u);
    EXPECT_TRUE(digests.contains("508c390ee162d9880c4908d51bd5495dba65f601761e5f9b2c521473e6a6d0a5"));
    EXPECT_EQ(readJson(file)["feedback"]["508c390ee162d9880c4908d51bd5495dba65f601761e5f9b2c521473e6a6d0a5"]["diverged"], 1);
    // Nothing to digest: no word before the caret or in the suggestion.
    p->recordFeedback(Outcome::accepted, "  ...  ", "help", std::nullopt, std::nullopt, std::nullopt);
    p->recordFeedback(Outcome::accepted, "words", " , ", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(digestsOnDisk(*p, file).size(), 3u);
    // The file holds digests and counts, never the words.
    const std::string raw = readBytes(file);
    EXPECT_EQ(raw.find("much"), std::string::npos);
    EXPECT_EQ(raw.find("help"), std::string::npos);
}

TEST(PersonalizationFeedback, TheCapEvictsTheRecordUpdatedLongestAgo) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file, Personalizer::Config(2000, 3, 160, 3));
    auto count = [&](const std::string& prefix) {
        p->recordFeedback(Outcome::accepted, prefix, "next", std::nullopt, std::nullopt, std::nullopt);
        h.clock->advance(1);
    };
    count("first");
    count("second");
    count("third");
    count("first"); // refreshed: "second" is now the oldest
    const auto before = digestsOnDisk(*p, file);
    count("third"); // an existing digest never evicts, even when full
    EXPECT_EQ(digestsOnDisk(*p, file), before);
    count("fourth");
    const auto after = digestsOnDisk(*p, file);
    EXPECT_EQ(after.size(), 3u);
    size_t missing = 0;
    for (const auto& d : before) missing += after.contains(d) ? 0 : 1;
    EXPECT_EQ(missing, 1u) << "exactly one record goes";

    // A cap below 1 counts nothing.
    const fs::path other = temp / "other.json";
    auto none = h.make(other, Personalizer::Config(2000, 3, 160, 0));
    none->recordFeedback(Outcome::accepted, "words", "next", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(digestsOnDisk(*none, other).empty());
}

TEST(PersonalizationFeedback, EvictedIsTheOldestNotTheFirstCreated) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file, Personalizer::Config(2000, 3, 160, 2));
    auto count = [&](const std::string& prefix) {
        p->recordFeedback(Outcome::accepted, prefix, "next", std::nullopt, std::nullopt, std::nullopt);
        h.clock->advance(1);
    };
    count("alpha");
    const auto alpha = digestsOnDisk(*p, file);
    count("beta");
    auto both = digestsOnDisk(*p, file);
    std::set<std::string> beta;
    for (const auto& d : both)
        if (!alpha.contains(d)) beta.insert(d);
    count("alpha");
    count("gamma");
    const auto left = digestsOnDisk(*p, file);
    EXPECT_TRUE(left.contains(*alpha.begin()));
    EXPECT_FALSE(left.contains(*beta.begin()));
}

// --- The digest key --------------------------------------------------------------------------

TEST(PersonalizationKey, KeptInTheSecretStore) {
    InMemorySecretStore store;
    const std::string first = Personalizer::loadOrCreateFeedbackSecret(&store);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(store.peek(Personalizer::secretService, Personalizer::secretAccount), first);
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(&store), first) << "later runs read the same key";
    EXPECT_EQ(store.storeCount(), 1);
    EXPECT_NE(first, Personalizer::fallbackFeedbackSecret());
}

TEST(PersonalizationKey, AnItemOfTheWrongLengthIsReplaced) {
    InMemorySecretStore store;
    store.seed(Personalizer::secretService, Personalizer::secretAccount, std::string(16, 'x'));
    const std::string key = Personalizer::loadOrCreateFeedbackSecret(&store);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(store.peek(Personalizer::secretService, Personalizer::secretAccount), key);
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(&store), key);
}

TEST(PersonalizationKey, FallbacksLastForTheProcess) {
    const std::string fallback = Personalizer::fallbackFeedbackSecret();
    EXPECT_EQ(fallback.size(), 32u);
    EXPECT_EQ(Personalizer::fallbackFeedbackSecret(), fallback);
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(nullptr), fallback);

    InMemorySecretStore failing;
    failing.setFailsWrites(true);
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(&failing), fallback);
    EXPECT_EQ(failing.readCount(), 2) << "read, store failed, read once more";

    // Another process (or this one) stored a good key meanwhile: the re-read finds it.
    InMemorySecretStore raced;
    raced.setFailsWrites(true);
    raced.seed(Personalizer::secretService, Personalizer::secretAccount, "short");
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(&raced), fallback);

    InMemorySecretStore store;
    auto noRandom = [](unsigned char*, size_t) { return false; };
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(&store, noRandom), fallback);
    EXPECT_EQ(store.storeCount(), 0);
}

// A store that answers only once it is let go, as a keyring waiting on its user does.
class HeldSecretStore final : public SecretStore {
  public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        waitUntilLetGo();
        return items.read(service, account);
    }
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override {
        waitUntilLetGo();
        return items.store(service, account, label, secret);
    }
    void letGo() {
        std::lock_guard guard(lock_);
        letGo_ = true;
        changed_.notify_all();
    }
    int asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }
    InMemorySecretStore items;

  private:
    void waitUntilLetGo() {
        std::unique_lock wait(lock_);
        ++asked_;
        changed_.wait(wait, [&] { return letGo_; });
    }
    std::mutex lock_;
    std::condition_variable changed_;
    bool letGo_ = false;
    int asked_ = 0;
};

TEST(PersonalizationKey, ABoundedStorePassesAnswersOnAndStopsWaitingForALateOne) {
    auto answering = std::make_shared<HeldSecretStore>();
    answering->letGo();
    BoundedSecretStore inTime(answering, std::chrono::seconds(30));
    const std::string key = Personalizer::loadOrCreateFeedbackSecret(&inTime);
    EXPECT_NE(key, Personalizer::fallbackFeedbackSecret());
    EXPECT_EQ(answering->items.peek(Personalizer::secretService, Personalizer::secretAccount), key);
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(&inTime), key) << "read back";
    EXPECT_FALSE(inTime.gaveUp());

    auto held = std::make_shared<HeldSecretStore>();
    held->items.seed(Personalizer::secretService, Personalizer::secretAccount, std::string(32, 'k'));
    BoundedSecretStore late(held, std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(&late), Personalizer::fallbackFeedbackSecret());
    // A bound on waiting (the store never answered), with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(late.gaveUp());
    // Only the read was asked: no new key replaces the one the late read would have found.
    EXPECT_EQ(held->asked(), 1);
    held->letGo();
    EXPECT_EQ(late.read(Personalizer::secretService, Personalizer::secretAccount), std::nullopt);
    EXPECT_FALSE(late.store(Personalizer::secretService, Personalizer::secretAccount, "x", std::string(32, 'n')));
    EXPECT_EQ(held->asked(), 1) << "a store that answered late is not asked again";
    EXPECT_EQ(held->items.peek(Personalizer::secretService, Personalizer::secretAccount), std::string(32, 'k'));

    BoundedSecretStore none(nullptr, std::chrono::seconds(1));
    EXPECT_EQ(none.read(Personalizer::secretService, Personalizer::secretAccount), std::nullopt);
    EXPECT_FALSE(none.store(Personalizer::secretService, Personalizer::secretAccount, "x", key));
}

TEST(PersonalizationKey, PersonalizersUseTheInstalledStoreAndNeverTheSupportFolder) {
    TempFolder temp;
    auto store = std::make_shared<InMemorySecretStore>();
    auto digestOf = [&](const fs::path& file) {
        Personalizer p(file, Personalizer::Config::standard());
        p.recordFeedback(Outcome::accepted, "some words", "here", std::nullopt, std::nullopt, std::nullopt);
        return digestsOnDisk(p, file);
    };
    // Without an installed store every personalizer of the process shares the fallback key.
    Personalizer::installSecretStore(nullptr);
    EXPECT_EQ(digestOf(temp / "a.json"), digestOf(temp / "b.json"));

    Personalizer::installSecretStore(store);
    const auto first = digestOf(temp / "c.json");
    EXPECT_EQ(digestOf(temp / "d.json"), first);
    EXPECT_NE(first, digestOf(temp / "a.json"));
    Personalizer::installSecretStore(nullptr);

    const std::string key = *store->peek(Personalizer::secretService, Personalizer::secretAccount);
    const std::string keyHex = crypto::hex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    for (const auto& item : fs::directory_iterator(temp.path())) {
        const std::string bytes = readBytes(item.path());
        EXPECT_EQ(bytes.find(key), std::string::npos) << item.path();
        EXPECT_EQ(bytes.find(keyHex), std::string::npos) << item.path();
    }
}

} // namespace
} // namespace corvel
