#include "Onboarding/EULAAcceptance.hpp"

#include "Support/Defaults.hpp"

namespace corvel {

std::optional<std::string> EULAAcceptance::acceptedVersion() const { return defaults->string(versionKey); }

std::optional<EULAAcceptance::Date> EULAAcceptance::acceptedDate() const { return defaults->date(dateKey); }

bool EULAAcceptance::isAccepted() const { return acceptedVersion() == version; }

void EULAAcceptance::accept() const {
    defaults->set(versionKey, version);
    defaults->set(dateKey, DefaultsDate(now()));
}

void EULAAcceptance::reset() const {
    defaults->remove(versionKey);
    defaults->remove(dateKey);
}

} // namespace corvel
