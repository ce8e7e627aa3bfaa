// The sentence observation tracker, scenario by scenario: announcements, field readings, and
// the sentences (with their origin) that each reading reports.
#include "Personalization/SentenceObservationTracker.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvel {
namespace {

using Origin = Personalizer::Origin;
using Observation = SentenceObservationTracker::Observation;

struct Step {
    enum class Kind { append, replace, observe, reset, forgetField, pending } kind = Kind::reset;
    std::string text;
    Origin origin = Origin::userAuthored;
    int64_t count = 0;
    std::optional<std::string> app;
    std::vector<Observation> expected;
    std::optional<std::string> confirms; // when the tracker confirms less than the field shows
};

Step make(Step::Kind kind, std::string text = {}, Origin origin = Origin::userAuthored, int64_t count = 0,
          std::optional<std::string> app = std::nullopt, std::vector<Observation> expected = {}) {
    Step step;
    step.kind = kind;
    step.text = std::move(text);
    step.origin = origin;
    step.count = count;
    step.app = std::move(app);
    step.expected = std::move(expected);
    return step;
}
Step typed(std::string text) { return make(Step::Kind::append, std::move(text), Origin::userAuthored); }
Step accepted(std::string text) { return make(Step::Kind::append, std::move(text), Origin::acceptedSuggestion); }
Step replaced(int64_t count, std::string text) {
    return make(Step::Kind::replace, std::move(text), Origin::acceptedSuggestion, count);
}
Step observe(std::string prefix, std::vector<Observation> expected = {}, std::optional<std::string> app = "org.example.app") {
    return make(Step::Kind::observe, std::move(prefix), Origin::userAuthored, 0, std::move(app), std::move(expected));
}
Step reset() { return make(Step::Kind::reset); }
Step forgetField() { return make(Step::Kind::forgetField); }
// A reading of a field that shows keys whose reports have not come yet: only `confirmed` is.
Step observeAhead(std::string prefix, std::string confirmed, std::vector<Observation> expected = {}) {
    Step step = observe(std::move(prefix), std::move(expected));
    step.confirms = std::move(confirmed);
    return step;
}
Step pending(int64_t count) { return make(Step::Kind::pending, {}, Origin::userAuthored, count); }

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

const Origin user = Origin::userAuthored;
const Origin mixed = Origin::mixed;
const Origin unknown = Origin::unattributed;
const Origin taken = Origin::acceptedSuggestion;

TEST(SentenceObservationTracker, Scenarios) {
    const std::vector<Scenario> scenarios{
        {"typing and a suggestion make a mixed sentence",
         {observe("Hi."), typed(" See you"), accepted(" tomorrow"), typed("."),
          observe("Hi. See you tomorrow.", {{"See you tomorrow.", mixed}})}},
        {"all typed",
         {observe("Hi."), typed(" See you tomorrow."), observe("Hi. See you tomorrow.", {{"See you tomorrow.", user}})}},
        {"all accepted", {observe("Hi."), accepted(" Thanks!"), observe("Hi. Thanks!", {{"Thanks!", taken}})}},
        {"a caret placed by a click leaves the start unseen",
         {observe("Hi. See"), typed(" you."), observe("Hi. See you.", {{"See you.", unknown}})}},
        {"announcements of one origin merge",
         {observe(""), typed("a"), typed("b"), pending(1), accepted("c"), pending(2), typed("d"), pending(3)}},
        {"changes not landed yet stay pending",
         {observe("Ok."), typed(" Go."), observe("Ok."), pending(1), observe("Ok. Go.", {{"Go.", user}}), pending(0)}},
        {"a field that shows the first of the typed keys confirms those and waits for the rest",
         {observe("Ok."), typed(" Go."), observe("Ok. G"), pending(1), observe("Ok. Go.", {{"Go.", user}}), pending(0)}},
        {"typed keys landing across a suggestion keep their origins",
         {observe(""), typed("I saw"), accepted(" the end"), typed("."), observe("I saw th"), pending(2),
          observe("I saw the end.", {{"I saw the end.", mixed}})}},
        {"a field ahead of the key reports confirms what was announced; the rest once reported",
         {observe("Hi."), typed(" Go"), observeAhead("Hi. Go on.", "Hi. Go"), pending(0), typed(" on."),
          observe("Hi. Go on.", {{"Go on.", user}})}},
        {"keys ahead that are never reported are not the user's",
         {observe("Hi."), typed(" Go"), observeAhead("Hi. Go on", "Hi. Go"), observe("Hi. Go on"), typed("."),
          observe("Hi. Go on.", {{"Go on.", unknown}})}},
        {"a field neither behind nor ahead of the announcements re-bases",
         {observe("Ok."), typed(" Go."), observe("Ok. Gx"), pending(0), typed("o."), observe("Ok. Gxo.", {{"Gxo.", unknown}})}},
        {"two sentences typed in one go",
         {observe(""), typed("One. Two. "), observe("One. Two. ", {{"One.", user}, {"Two.", user}})}},
        {"line feeds, a lone full stop, and a line feed after a sentence end",
         {observe(""), typed("Hello there\n"), observe("Hello there\n", {{"Hello there", user}}), typed("  ."),
          observe("Hello there\n  .", {{".", user}}), typed(" Done.\n"),
          observe("Hello there\n  . Done.\n", {{"Done.", user}})}},
        {"a carriage return and line feed end nothing",
         {observe(""), typed("Line one\r\nline two."), observe("Line one\r\nline two.", {{"Line one\r\nline two.", user}})}},
        {"another app whose field ends with the pending text",
         {observe("Draft", {}, "org.example.mail"), typed(" Yes. No."),
          observe("Re: ok. Yes. No.", {{"Yes.", user}, {"No.", user}}, "org.example.chat")}},
        {"another app whose field does not match",
         {observe("Draft", {}, "org.example.mail"), typed(" Yes."), observe("Something else.", {}, "org.example.chat"),
          pending(0), typed(" More."), observe("Something else. More.", {{"More.", user}}, "org.example.chat")}},
        {"no app on either side counts as the same app",
         {observe("A.", {}, std::nullopt), typed(" B c d."), observe("A. B c d.", {{"B c d.", user}}, std::nullopt)}},
        {"a replacement longer than the known sentence re-bases",
         {observe("Hi.abc"), replaced(5, "hello"), observe("Hhello"), pending(0), typed("."), observe("Hhello.", {{"Hhello.", unknown}})}},
        {"a replacement that cannot apply to the confirmed text re-bases",
         {observe("ab"), replaced(5, "x"), observe("x"), pending(0)}},
        {"a spelling correction inside a typed sentence",
         {observe(""), typed("I saw teh"), observe("I saw teh"), replaced(3, "the"), typed(" end."),
          observe("I saw the end.", {{"I saw the end.", mixed}})}},
        {"spaces and line breaks after a sentence end in the baseline belong to no sentence",
         {observe("Hi. "), typed("Bye."), observe("Hi. Bye.", {{"Bye.", user}}), reset(), observe("Hi. Bye. \t"),
          typed("So long."), observe("Hi. Bye. \tSo long.", {{"So long.", user}})}},
        {"a baseline inside a sentence leaves it unattributed",
         {observe("Hi. B"), typed("ye."), observe("Hi. Bye.", {{"Bye.", unknown}})}},
        {"a new field keeps the keys announced before the news of it came",
         {observe("Hi there."), typed("Anne was gl"), forgetField(), pending(1), typed("ad."),
          observe("Draft\nAnne was glad.", {{"Anne was glad.", user}})}},
        {"a new field whose text does not end with the announced keys re-bases",
         {observe("Hi there."), typed(" Anne"), forgetField(), typed(" was."), observe("Other was."), pending(0),
          typed(" Ok."), observe("Other was. Ok.", {{"Ok.", user}})}},
        {"reset forgets the confirmed text and the announcements",
         {observe("Hi."), typed(" Yo."), reset(), pending(0), observe("Hi. Yo."), typed(" Ok."),
          observe("Hi. Yo. Ok.", {{"Ok.", user}})}},
        {"empty announcements are ignored",
         {observe("x"), typed(""), replaced(0, ""), pending(0), replaced(0, "y"), pending(1)}},
        {"a full stop carrying a mark in the baseline ends no sentence",
         {observe("Hi.\u0301 Se"), typed("e."), observe("Hi.\u0301 See.", {{"Hi.\u0301 See.", unknown}})}},
        {"the baseline's unfinished sentence is taken from a long text's end",
         {observe(std::string(100000, 'x') + ". Wo"), replaced(2, "We"), typed(" go."),
          observe(std::string(100000, 'x') + ". We go.", {{"We go.", unknown}})}},
        {"composed and decomposed accents are the same text",
         {observe("Caf\u00e9"), typed(" ok."), observe("Cafe\u0301 ok.", {{"Caf\u00e9 ok.", unknown}})}},
    };

    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        SentenceObservationTracker tracker;
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.kind) {
            case Step::Kind::append: tracker.expectAppend(step.text, step.origin); break;
            case Step::Kind::replace: tracker.expectReplacement(step.count, step.text, step.origin); break;
            case Step::Kind::reset: tracker.reset(); break;
            case Step::Kind::forgetField: tracker.forgetField(); break;
            case Step::Kind::pending: EXPECT_EQ(tracker.pendingMutationCount(), static_cast<size_t>(step.count)); break;
            case Step::Kind::observe: {
                const auto got = tracker.observe(step.text, step.app);
                EXPECT_EQ(got.size(), step.expected.size());
                for (size_t k = 0; k < got.size() && k < step.expected.size(); ++k) {
                    EXPECT_EQ(got[k].text, step.expected[k].text);
                    EXPECT_EQ(Personalizer::toString(got[k].origin), Personalizer::toString(step.expected[k].origin));
                }
                ASSERT_TRUE(tracker.confirmedPrefix().has_value());
                EXPECT_TRUE(text::canonicallyEqual(*tracker.confirmedPrefix(), step.confirms.value_or(step.text)))
                    << "a reading confirms what the field shows of the announcements";
                break;
            }
            }
        }
    }
}

} // namespace
} // namespace corvel
