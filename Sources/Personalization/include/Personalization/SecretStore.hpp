// Where small secrets (the feedback key) are kept outside the support folder: the desktop
// keyring in the app, an in-memory map in tests.
#pragma once

#include <map>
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
