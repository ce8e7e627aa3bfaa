// The in-memory secret store used by tests.
#include "Personalization/SecretStore.hpp"

namespace corvel {

std::optional<std::string> InMemorySecretStore::read(const std::string& service, const std::string& account) {
    std::lock_guard guard(lock_);
    ++reads_;
    if (failsReads_) return std::nullopt;
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool InMemorySecretStore::store(const std::string& service, const std::string& account, const std::string&,
                                const std::string& secret) {
    std::lock_guard guard(lock_);
    ++stores_;
    if (failsWrites_) return false;
    items_[{service, account}] = secret;
    return true;
}

void InMemorySecretStore::setFailsReads(bool fails) {
    std::lock_guard guard(lock_);
    failsReads_ = fails;
}

void InMemorySecretStore::setFailsWrites(bool fails) {
    std::lock_guard guard(lock_);
    failsWrites_ = fails;
}

void InMemorySecretStore::seed(const std::string& service, const std::string& account, std::string secret) {
    std::lock_guard guard(lock_);
    items_[{service, account}] = std::move(secret);
}

std::optional<std::string> InMemorySecretStore::peek(const std::string& service, const std::string& account) const {
    std::lock_guard guard(lock_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

int InMemorySecretStore::readCount() const {
    std::lock_guard guard(lock_);
    return reads_;
}

int InMemorySecretStore::storeCount() const {
    std::lock_guard guard(lock_);
    return stores_;
}

} // namespace corvel
