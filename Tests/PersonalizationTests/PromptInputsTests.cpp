// Personalization's prompt inputs under the two settings, and how the prompt builder places them.
#include "Fixture.hpp"

#include "Personalization/PromptInputs.hpp"
#include "Support/Text.hpp"

#include <gmock/gmock.h>

namespace corvel {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using Origin = Personalizer::Origin;

TextContext field(const std::string& before, std::optional<std::string> app, std::optional<std::string> host,
                  bool secure = false) {
    return TextContext(before, static_cast<int64_t>(text::utf16Length(before)), std::nullopt, std::move(app),
                       std::move(host), secure, true, std::nullopt, std::nullopt, true, false, std::nullopt,
                       FieldKind::prose, std::nullopt);
}

TEST(PersonalizationPromptInputs, SettingsDecideWhatIsAsked) {
    Harness h;
    auto p = h.make(std::nullopt);
    auto learn = [&](const char* s, std::optional<std::string> app, std::optional<std::string> host) {
        p->recordCompletedSentence(s, std::nullopt, app, host, Origin::userAuthored);
    };
    learn("Ship the parcel to Berlin today.", "org.example.mail", std::nullopt);
    learn("Ship the parcel to Munich tomorrow.", std::nullopt, "shop.example.com");
    learn("Berlin office closes early.", std::nullopt, std::nullopt);
    learn("Greet Berlin friends warmly.", std::nullopt, std::nullopt);

    PromptBuilder::Instructions in;
    const auto context = field("Please ship the parcel to", "org.example.mail", "shop.example.com");
    personalizationPrompt::fill(in, *p, context, std::nullopt, false, true);
    EXPECT_TRUE(in.personalization.empty());
    EXPECT_TRUE(in.personalizationNextWords.empty());

    // Without website personalization the app bonus decides; with it, the website's sentence leads.
    personalizationPrompt::fill(in, *p, context, std::nullopt, true, false);
    EXPECT_THAT(in.personalization, ElementsAre("Ship the parcel to Berlin today.", "Ship the parcel to Munich tomorrow.",
                                                "Names/terms in this context: Berlin"));
    EXPECT_THAT(in.personalizationNextWords, ElementsAre("Berlin", "Munich"));
    personalizationPrompt::fill(in, *p, context, std::nullopt, true, true);
    EXPECT_EQ(in.personalization.front(), "Ship the parcel to Munich tomorrow.");
    EXPECT_THAT(in.personalizationNextWords, ElementsAre("Munich", "Berlin"));

    // A password field is never used as a query.
    personalizationPrompt::fill(in, *p, field("Please ship the parcel to", "org.example.mail", std::nullopt, true),
                                std::nullopt, true, true);
    EXPECT_TRUE(in.personalization.empty());
    EXPECT_TRUE(in.personalizationNextWords.empty());

    // The prompt builder shows the past sentences and the names line.
    personalizationPrompt::fill(in, *p, context, std::nullopt, true, false);
    const std::string system = PromptBuilder(500, 40).systemPrompt(in);
    EXPECT_NE(system.find("- Ship the parcel to Berlin today."), std::string::npos);
    EXPECT_NE(system.find("- Names/terms in this context: Berlin"), std::string::npos);
}

} // namespace
} // namespace corvel
