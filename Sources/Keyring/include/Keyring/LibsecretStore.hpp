// Secrets kept in the desktop keyring (any Secret Service on the session bus: GNOME Keyring,
// KWallet, KeePassXC) through libsecret.
#pragma once

#include "Personalization/SecretStore.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvel {

class LibsecretStore final : public SecretStore {
  public:
    // Whether a Secret Service can be reached: the session bus is configured (no bus is started
    // for the question) and the name "org.freedesktop.secrets" has an owner or can be activated.
    static bool serviceAvailable();

    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    // Stores into the default collection, replacing an item with the same service and account.
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
};

// The store the app shell installs for the feedback key: the keyring when a Secret Service runs,
// otherwise nothing (the personalizer then uses a key that lasts for the process).
std::shared_ptr<SecretStore> makeSystemSecretStore();

} // namespace corvel
