// Where small secrets (the feedback key) are kept outside the support folder: the desktop
// keyring in the app, an in-memory map in tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvel {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The secret's bytes, or nothing when there is no such item or the store cannot be used.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    // Creates the item, or replaces the secret of an existing one. False when that failed.
    virtual bool store(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& secret) = 0;
};

// Asks another store from a worker thread and waits for its answers no longer than `budget` in
// all, counted from the first question: a store that does not answer (a keyring waiting on a
// prompt, a service that is slow to start) never holds up the thread that asks. Once an answer
// is late, every later question fails at once, and the late answer is dropped: a key read too
// late must not be replaced by a new one, nor a new one stored after the caller gave up on it.
class BoundedSecretStore final : public SecretStore {
  public:
    BoundedSecretStore(std::shared_ptr<SecretStore> inner, std::chrono::milliseconds budget);

    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
    // An answer came late (or the budget was spent): the store is no longer asked.
    bool gaveUp() const;

  private:
    struct Pending;
    // Runs `question` on a worker of its own; its answer, or nothing when it is late.
    std::optional<std::optional<std::string>> ask(std::function<std::optional<std::string>(SecretStore&)> question);

    const std::shared_ptr<SecretStore> inner_;
    const std::chrono::milliseconds budget_;
    mutable std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool gaveUp_ = false;
};

// A store in memory: for tests, with switches that make reads or writes fail.
class InMemorySecretStore final : public SecretStore {
  public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;

    void setFailsReads(bool fails);
    void setFailsWrites(bool fails);
    // Puts an item in place directly (for instance one of the wrong length).
    void seed(const std::string& service, const std::string& account, std::string secret);
    std::optional<std::string> peek(const std::string& service, const std::string& account) const;
    int readCount() const;
    int storeCount() const;

  private:
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    bool failsReads_ = false;
    bool failsWrites_ = false;
    int reads_ = 0;
    int stores_ = 0;
};

} // namespace corvel
