// The one table of web browsers: it decides where a page's host is read for website rules and
// personalization, which of an app's own fields count as its address bar, and which hosts draw
// web content. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::BrowserApps {

// Exact identifiers, then families whose identifier may carry a channel suffix after a dot
// ("com.google.Chrome.beta"), then the Opera prefix ("com.operasoftware.OperaNext").
bool isBrowser(const std::optional<std::string>& bundleID);
bool isBrowser(std::string_view bundleID);

// The engine that draws a browser's pages: browsers of one engine report carets and fonts alike.
enum class Engine { webKit, chromium, gecko };
// Nothing for an identifier that is not a browser's.
std::optional<Engine> engine(std::string_view bundleID);

} // namespace corvel::BrowserApps
