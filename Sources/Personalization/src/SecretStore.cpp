// The bounded store the app puts before the keyring, and the in-memory store used by tests.
#include "Personalization/SecretStore.hpp"

#include <condition_variable>
#include <thread>

namespace corvel {

// What a worker hands back; shared with the worker, which may outlive the question.
struct BoundedSecretStore::Pending {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::optional<std::string> answer;
};

BoundedSecretStore::BoundedSecretStore(std::shared_ptr<SecretStore> inner, std::chrono::milliseconds budget)
    : inner_(std::move(inner)), budget_(budget) {}

bool BoundedSecretStore::gaveUp() const {
    std::lock_guard guard(lock_);
    return gaveUp_;
}

std::optional<std::optional<std::string>>
BoundedSecretStore::ask(std::function<std::optional<std::string>(SecretStore&)> question) {
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard guard(lock_);
        if (gaveUp_ || !inner_) return std::nullopt;
        if (!deadline_) deadline_ = std::chrono::steady_clock::now() + budget_;
        deadline = *deadline_;
    }
    auto pending = std::make_shared<Pending>();
    try {
        // Detached: a worker stuck in the store ends with the process, never holding anyone up.
        std::thread([pending, inner = inner_, question = std::move(question)] {
            std::optional<std::string> answer = question(*inner);
            std::lock_guard guard(pending->lock);
            pending->answer = std::move(answer);
            pending->done = true;
            pending->answered.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard guard(lock_);
        gaveUp_ = true;
        return std::nullopt;
    }
    std::unique_lock wait(pending->lock);
    if (!pending->answered.wait_until(wait, deadline, [&] { return pending->done; })) {
        std::lock_guard guard(lock_);
        gaveUp_ = true;
        return std::nullopt;
    }
    return std::move(pending->answer);
}

std::optional<std::string> BoundedSecretStore::read(const std::string& service, const std::string& account) {
    auto answer = ask([service, account](SecretStore& inner) { return inner.read(service, account); });
    return answer ? std::move(*answer) : std::nullopt;
}

bool BoundedSecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                               const std::string& secret) {
    auto answer = ask([service, account, label, secret](SecretStore& inner) -> std::optional<std::string> {
        if (inner.store(service, account, label, secret)) return std::string();
        return std::nullopt;
    });
    return answer && answer->has_value();
}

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
