// Text helpers the settings view model's files share.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// `s` without the spaces and tabs at either end.
inline std::string trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

} // namespace corvel
