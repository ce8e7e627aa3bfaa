// Shared pieces of the spelling tests: the system checker over the installed dictionaries (built
// once per test binary: its completion indexes take a moment), a scripted checker with a few
// English and German words, and a temporary folder.
#pragma once

#include "Platform/SpellChecker.hpp"
#include "Spelling/HunspellSpellChecker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvel::testing {

// The checker over /usr/share/hunspell with en_US preferred, shared by the tests of one binary.
inline std::shared_ptr<HunspellSpellChecker> systemChecker() {
    static std::shared_ptr<HunspellSpellChecker> checker = [] {
        HunspellSpellChecker::Options options;
        options.preferredLanguages = std::vector<std::string>{"en_US"};
        return std::make_shared<HunspellSpellChecker>(options);
    }();
    return checker;
}

inline std::shared_ptr<SpellCheckerLanguages> systemLanguages() {
    static std::shared_ptr<SpellCheckerLanguages> languages =
        std::make_shared<SpellCheckerLanguages>(systemChecker());
    return languages;
}

class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmarin-spelling-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& contents) const {
        std::ofstream(path_ / name, std::ios::binary) << contents;
    }

  private:
    std::filesystem::path path_;
};

} // namespace corvel::testing

namespace corvel::testing {

// A scripted checker: English ("en", with the British "en_GB"), German ("de"), Polish ("pl") and
// "xx", a listed language whose dictionary accepts everything.
inline std::shared_ptr<ScriptedSpellChecker> scriptedChecker() {
    auto checker = std::make_shared<ScriptedSpellChecker>();
    ScriptedSpellChecker::Dictionary en;
    en.words = {"I",     "the",  "receive", "received", "receiving", "receipt", "recent", "will",
                "hello", "help", "helpful", "helping",  "said",      "word",    "words",  "iPhone"};
    en.guesses = {{"recieve", {"receive", "relieve"}},
                  {"helo", {"hello", "halo"}},
                  {"Helo", {"Hello"}},
                  {"wrod", {"word"}},
                  {"zolw", {"\u017c\u00f3\u0142w"}},
                  {"teh", {"the"}}};
    checker->setDictionary("en", en);
    ScriptedSpellChecker::Dictionary gb = en;
    gb.words.push_back("colour");
    gb.words.push_back("English");
    checker->setDictionary("en_GB", gb);
    ScriptedSpellChecker::Dictionary de;
    de.words = {"Haus", "Hauses", "Hausaufgabe", "und", "gut", "recieve"};
    de.guesses = {{"Hauss", {"Haus"}}, {"wrod", {"Wort"}}};
    checker->setDictionary("de", de);
    ScriptedSpellChecker::Dictionary pl;
    pl.words = {"\u017c\u00f3\u0142w", "dom", "domu"};
    pl.guesses = {{"zolw", {"\u017c\u00f3\u0142w"}}};
    checker->setDictionary("pl", pl);
    ScriptedSpellChecker::Dictionary xx;
    xx.acceptsEverything = true;
    checker->setDictionary("xx", xx);
    return checker;
}

} // namespace corvel::testing
