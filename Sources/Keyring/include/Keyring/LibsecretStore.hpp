// Secrets kept in the desktop keyring (any Secret Service on the session bus: GNOME Keyring,
// KWallet, KeePassXC) through libsecret. Nothing here makes the keyring ask the user anything: a
// keyring that is locked, or that does not exist yet, cannot be used now.
#pragma once

#include "Personalization/SecretStore.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvel {

class LibsecretStore final : public SecretStore {
  public:
    // Whether a Secret Service can be reached: the session bus is configured (no bus is started
    // for the question) and the name "org.freedesktop.secrets" has an owner or can be activated.
    static bool serviceAvailable();

    // The secret of an item in an unlocked keyring; a locked item is not unlocked.
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    // Stores into the default collection when it exists and is unlocked, replacing an item with
    // the same service and account; false otherwise, and when the item sits in a locked keyring.
    // A prompt the keyring asks for is dismissed unseen.
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
};

// How long the app waits for the keyring in all before it goes on with a key for the run.
constexpr std::chrono::milliseconds keyringBudget{2000};

// The store the app shell installs for the feedback key: the keyring, asked from a worker thread
// and waited for at most `budget` in all (see BoundedSecretStore); nothing without a session bus
// (the personalizer then uses a key that lasts for the process).
std::shared_ptr<SecretStore> makeSystemSecretStore(std::chrono::milliseconds budget = keyringBudget);

} // namespace corvel
