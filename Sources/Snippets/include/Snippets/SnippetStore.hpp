// The user's snippets in memory, mirrored into one JSON file ("snippets.json"). A file that
// cannot be read back is kept aside before the first save replaces it, so one bad file never
// costs the user every snippet. Safe to use from any thread.
#pragma once

#include "Snippets/Snippet.hpp"
#include "Snippets/SnippetClipboard.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class SnippetStore {
  public:
    static constexpr const char* fileName = "snippets.json";
    // The largest file read or written: thousands of snippets of a paragraph each stay well
    // below it. A larger file is refused unread like an undecodable one, and a list that would
    // pass it is kept in memory instead of being saved.
    static constexpr std::uint64_t maxFileBytes = 8ull << 20;

    // Loads the file; without one the store lives in memory only.
    explicit SnippetStore(std::optional<std::filesystem::path> fileURL);
    SnippetStore(const SnippetStore&) = delete;
    SnippetStore& operator=(const SnippetStore&) = delete;

    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }

    std::vector<Snippet> snippets() const;
    // Replaces the snippet with the same id (or appends), sorts by trigger (stable), saves.
    void add(const Snippet& snippet);
    // Removes every snippet with the id, then saves.
    void remove(const Uuid& id);
    // The first snippet whose trigger equals the token under canonical equivalence.
    std::optional<Snippet> match(std::string_view lastToken) const;

    // Whether the latest save could not write the file (the list then lives in memory only).
    bool lastSaveFailed() const;
    // Where an unreadable file was moved, once that has happened.
    std::optional<std::filesystem::path> setAsideFile() const;
    // The file could not be read at start: what the user is told (the file, why, that the store
    // started empty and where the file is kept). Nothing when it loaded or there was none.
    std::optional<std::string> loadProblem() const;

    // The trailing run of characters after the last white space.
    static std::string lastToken(std::string_view text);

    // Fills "{date}" (medium date style), "{time}" (short time style), then "{clipboard}", so
    // placeholders inside the clipboard text stay as they are. An empty `locale` / `timeZone`
    // means the user's own.
    static std::string render(std::string_view expansion, const std::optional<std::string>& clipboard,
                              std::chrono::system_clock::time_point now, const std::string& locale = "",
                              const std::string& timeZone = "");
    // The same, asking the clipboard only when the expansion needs it.
    static std::string render(std::string_view expansion, const SnippetClipboard& clipboard,
                              std::chrono::system_clock::time_point now, const std::string& locale = "",
                              const std::string& timeZone = "");

  private:
    void load();
    void save();

    std::optional<std::filesystem::path> fileURL_;
    mutable std::mutex lock_;
    std::vector<Snippet> items_;
    // Set when the file on disk holds something we could not read; it is moved aside at the
    // next save instead of being overwritten.
    bool keepAsideBeforeSave_ = false;
    // Set when the file could not be opened (no permission): it is not damaged, so it is neither
    // moved nor written over; the list lives in memory only for this run.
    bool fileNotOpenable_ = false;
    bool lastSaveFailed_ = false;
    std::optional<std::filesystem::path> setAside_;
    // Why the file could not be read at start.
    std::optional<std::string> unreadable_;
};

} // namespace corvel
