#include "Snippets/SnippetStore.hpp"

#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace corvel {
namespace {

using Lock = std::lock_guard<std::mutex>;

std::optional<std::vector<Snippet>> decode(const std::string& bytes) {
    auto parsed = jsonutil::parseOrNothing(bytes);
    if (!parsed) return std::nullopt;
    const nlohmann::json& doc = *parsed;
    if (!doc.is_array()) return std::nullopt;
    std::vector<Snippet> list;
    list.reserve(doc.size());
    for (const auto& element : doc) {
        if (!element.is_object()) return std::nullopt;
        auto id = element.find("id");
        auto trigger = element.find("trigger");
        auto expansion = element.find("expansion");
        if (id == element.end() || trigger == element.end() || expansion == element.end())
            return std::nullopt;
        if (!id->is_string() || !trigger->is_string() || !expansion->is_string()) return std::nullopt;
        auto uuid = Uuid::parse(id->get_ref<const std::string&>());
        if (!uuid) return std::nullopt;
        list.push_back({*uuid, trigger->get<std::string>(), expansion->get<std::string>()});
    }
    return list;
}

std::string encode(const std::vector<Snippet>& list) {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& s : list)
        doc.push_back({{"id", s.id.toString()}, {"trigger", s.trigger}, {"expansion", s.expansion}});
    // Invalid UTF-8 in a trigger must not make the whole list unsavable.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string formatted(std::chrono::system_clock::time_point now, bool date, const std::string& localeId,
                      const std::string& timeZoneId) {
    icu::Locale locale = localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
    std::unique_ptr<icu::DateFormat> format(
        date ? icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale)
             : icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    if (!format) return "";
    if (!timeZoneId.empty())
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    icu::UnicodeString out;
    format->format(static_cast<UDate>(millis), out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::string renderDateAndTime(std::string_view expansion, std::chrono::system_clock::time_point now,
                              const std::string& locale, const std::string& timeZone) {
    std::string s(expansion);
    if (s.find("{date}") != std::string::npos)
        s = text::replaceAll(s, "{date}", formatted(now, true, locale, timeZone));
    if (s.find("{time}") != std::string::npos)
        s = text::replaceAll(s, "{time}", formatted(now, false, locale, timeZone));
    return s;
}

} // namespace

SnippetStore::SnippetStore(std::optional<std::filesystem::path> fileURL) : fileURL_(std::move(fileURL)) {
    load();
}

void SnippetStore::load() {
    if (!fileURL_) return;
    std::string bytes;
    try {
        bytes = readFile(*fileURL_, maxFileBytes);
    } catch (const FileError& error) {
        if (error.isNotFound()) return;
        unreadable_ = error.what();
        if (error.isNoAccess()) {
            // Only closed to this user: the list in it is whole, and stays where it is, unwritten.
            fileNotOpenable_ = true;
            clog("snippets: file unreadable (no access), starting empty; it is left as it is and not written");
            return;
        }
        // A folder or a FIFO in its place, or far too large: the next save must not replace what
        // might still be the user's list.
        keepAsideBeforeSave_ = true;
        clog(std::string("snippets: file unreadable (") +
             (error.isRefused() ? "not a regular file" : error.isTooLarge() ? "too large" : "other") +
             "), starting empty; it is kept aside before the next save");
        return;
    }
    if (auto list = decode(bytes)) {
        items_ = std::move(*list);
        return;
    }
    // An empty file holds nothing worth keeping.
    if (!text::trimmed(bytes).empty()) {
        keepAsideBeforeSave_ = true;
        unreadable_ = "Couldn\u2019t read \u201C" + fileURL_->string() + "\u201D: it is not a list of snippets in JSON";
        clog("snippets: file not decodable (" + std::to_string(bytes.size()) +
             " bytes), starting empty; it is kept aside before the next save");
    }
}

std::vector<Snippet> SnippetStore::snippets() const {
    Lock hold(lock_);
    return items_;
}

void SnippetStore::add(const Snippet& snippet) {
    {
        Lock hold(lock_);
        std::erase_if(items_, [&](const Snippet& s) { return s.id == snippet.id; });
        items_.push_back(snippet);
        std::stable_sort(items_.begin(), items_.end(), [](const Snippet& a, const Snippet& b) {
            // UTF-8 byte order of the composed forms is code point order.
            return text::nfc(a.trigger) < text::nfc(b.trigger);
        });
    }
    save();
}

void SnippetStore::remove(const Uuid& id) {
    {
        Lock hold(lock_);
        std::erase_if(items_, [&](const Snippet& s) { return s.id == id; });
    }
    save();
}

std::optional<Snippet> SnippetStore::match(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    Lock hold(lock_);
    for (const auto& s : items_)
        if (text::canonicallyEqual(s.trigger, token)) return s;
    return std::nullopt;
}

std::optional<std::filesystem::path> SnippetStore::setAsideFile() const {
    Lock hold(lock_);
    return setAside_;
}

std::optional<std::string> SnippetStore::loadProblem() const {
    Lock hold(lock_);
    if (!unreadable_) return std::nullopt;
    std::string told = *unreadable_;
    if (!told.empty() && told.back() != '.') told += '.';
    told += " Velmarin started with no snippets and has not written over the file: ";
    if (fileNotOpenable_)
        told += "it stays as it is, and snippets you add are kept only until Velmarin quits. Make the file "
                "readable for your user (chmod 600), then start Velmarin again.";
    else if (setAside_)
        told += "it is kept as \u201C" + setAside_->string() + "\u201D.";
    else
        told += "it stays as it is, and before the first snippet you add is saved it is kept as \u201C" +
                fileURL_->filename().string() + ".corrupt-<date>\u201D beside it.";
    return told;
}

void SnippetStore::save() {
    if (!fileURL_) return;
    std::vector<Snippet> copy;
    bool keepAside = false;
    {
        Lock hold(lock_);
        if (fileNotOpenable_) {
            lastSaveFailed_ = true;
            clog("snippets: not saving over a file that could not be opened");
            return;
        }
        copy = items_;
        keepAside = keepAsideBeforeSave_;
        keepAsideBeforeSave_ = false;
    }
    std::string bytes = encode(copy);
    if (bytes.size() > maxFileBytes) {
        // Written, it could not be read back: keep the list in memory and the file as it was.
        Lock hold(lock_);
        keepAsideBeforeSave_ = keepAsideBeforeSave_ || keepAside;
        lastSaveFailed_ = true;
        clog("snippets: the list is too large to save (" + std::to_string(bytes.size()) + " bytes)");
        return;
    }
    try {
        createDirectories(fileURL_->parent_path());
    } catch (const FileError&) {
        // The write below reports what matters.
    }
    if (keepAside) {
        try {
            auto moved = moveAside(*fileURL_);
            Lock hold(lock_);
            setAside_ = moved;
            clog("snippets: unreadable file kept aside");
        } catch (const FileError& error) {
            if (!error.isNotFound()) {
                // Still in place and still not ours to overwrite: keep the list in memory only.
                Lock hold(lock_);
                keepAsideBeforeSave_ = true;
                lastSaveFailed_ = true;
                clog("snippets: could not keep the unreadable file aside; not saving");
                return;
            }
        }
    }
    try {
        atomicWrite(*fileURL_, bytes);
        Lock hold(lock_);
        lastSaveFailed_ = false;
    } catch (const FileError&) {
        Lock hold(lock_);
        lastSaveFailed_ = true;
        clog("snippets: save failed; the file keeps its former content");
    }
}

bool SnippetStore::lastSaveFailed() const {
    Lock hold(lock_);
    return lastSaveFailed_;
}

std::string SnippetStore::lastToken(std::string_view s) {
    // Walks back from the end one grapheme at a time, so a long field costs only its last word.
    size_t end = s.size();
    while (end > 0) {
        const size_t start = text::graphemeBoundaryAtOrBefore(s, end - 1);
        size_t at = start;
        if (text::isWhitespace(text::nextScalar(s, at))) break;
        end = start;
    }
    return std::string(s.substr(end));
}

std::string SnippetStore::render(std::string_view expansion, const std::optional<std::string>& clipboard,
                                 std::chrono::system_clock::time_point now, const std::string& locale,
                                 const std::string& timeZone) {
    std::string s = renderDateAndTime(expansion, now, locale, timeZone);
    if (s.find("{clipboard}") != std::string::npos)
        s = text::replaceAll(s, "{clipboard}", clipboard.value_or(""));
    return s;
}

std::string SnippetStore::render(std::string_view expansion, const SnippetClipboard& clipboard,
                                 std::chrono::system_clock::time_point now, const std::string& locale,
                                 const std::string& timeZone) {
    std::string s = renderDateAndTime(expansion, now, locale, timeZone);
    if (s.find("{clipboard}") != std::string::npos)
        s = text::replaceAll(s, "{clipboard}", clipboard.text().value_or(""));
    return s;
}

} // namespace corvel
