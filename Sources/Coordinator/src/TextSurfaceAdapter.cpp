// Lookup of the per-app text-surface adapters.
#include "Coordinator/TextSurfaceAdapter.hpp"

namespace corvel {

TextSurfaceAdapter* TextSurfaceAdapterRegistry::adapter(const std::optional<std::string>& bundleID) const {
    if (!bundleID) return nullptr;
    for (const auto& a : adapters_)
        if (a && a->serves(*bundleID)) return a.get();
    return nullptr;
}

std::optional<std::string> TextSurfaceAdapterRegistry::consumePreservedMouseDown() const {
    for (const auto& a : adapters_)
        if (a && a->consumePreservedMouseDown()) return a->bundleIdentifier();
    return std::nullopt;
}

} // namespace corvel
