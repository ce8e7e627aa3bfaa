// The agreement, acknowledgments and change log: plain-text resources in a tiny line markup
// (a line underlined with "=" is a title, with "-" a heading, "• " starts a bullet, any other
// line is a paragraph), parsed into blocks for the document windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct LegalBlock {
    enum class Kind { title, heading, paragraph, bullet };
    std::string id; // fresh for every block of every parse
    Kind kind = Kind::paragraph;
    std::string text;

    static std::vector<LegalBlock> parse(std::string_view text);
};

struct LegalDocument {
    std::vector<LegalBlock> blocks;
    bool isMissing = false;

    // The resource "<name>.txt" in the app's resource folder. A name holding "/" or "..", an
    // empty name, a missing file or text that is not UTF-8: no blocks, isMissing.
    static LegalDocument bundled(std::string_view name);
    static LegalDocument load(const std::filesystem::path& resourceDirectory, std::string_view name);
    // Names that may be looked up: not empty, no "/", no "..", no NUL.
    static bool isAcceptableName(std::string_view name);
};

namespace Resources {
// Where the app's resources are: $CORVEL_RESOURCES_DIR when set, else "resources" beside the
// executable, else the installed share folder.
std::filesystem::path directory();
} // namespace Resources

// The maker's terms-of-use page, named by missing-document messages.
inline constexpr std::string_view termsOfUseURL = "https://velmarin.app/terms.html";

} // namespace corvel
