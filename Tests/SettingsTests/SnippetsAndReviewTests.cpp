// Snippets (adding, ordering, deleting, a failed save shown) and the personalization data:
// review entries, deletion, export, and clearing with confirmation.
#include "SettingsFixture.hpp"

#include "Support/Files.hpp"

using namespace corvel;
using namespace corvel::testing;

class SnippetsTest : public SettingsFixture {};

TEST_F(SnippetsTest, AddTrimsTheTriggerKeepsTheExpansionAndEmptiesTheFields) {
    auto& vm = make();
    vm.setNewTrigger("  ;sig  ");
    EXPECT_TRUE(vm.canAddSnippet());
    vm.setNewExpansion("Best,\nAda\n");
    vm.addSnippet();
    ASSERT_EQ(vm.snippetList().size(), 1u);
    EXPECT_EQ(vm.snippetList()[0].trigger, ";sig");
    EXPECT_EQ(vm.snippetList()[0].expansion, "Best,\nAda\n");
    EXPECT_EQ(vm.newTrigger(), "");
    EXPECT_EQ(vm.newExpansion(), "");
    EXPECT_FALSE(vm.snippetSaveError());
    EXPECT_NE(readFile(dir / "snippets.json").find(";sig"), std::string::npos);
}

TEST_F(SnippetsTest, BlankEntriesAddNothing) {
    auto& vm = make();
    vm.setNewTrigger("   ");
    EXPECT_FALSE(vm.canAddSnippet());
    vm.setNewTrigger("\n");
    EXPECT_TRUE(vm.canAddSnippet()) << "only spaces and tabs disable the button";
    vm.setNewExpansion("x");
    vm.addSnippet();
    vm.setNewTrigger(";a");
    vm.setNewExpansion(" \n ");
    vm.addSnippet();
    EXPECT_TRUE(vm.snippetList().empty());
    EXPECT_EQ(vm.newTrigger(), ";a");
}

// A trigger is the word before the caret, so one with a space inside could never fire; an empty
// expansion would type nothing. Both are refused with a reason, and the fields keep their text.
TEST_F(SnippetsTest, ATriggerWithASpaceOrABlankExpansionIsRefusedWithAReason) {
    auto& vm = make();
    struct Case {
        std::string trigger, expansion;
        const char* reason;
    };
    for (const Case& c : {Case{"my addr", "221B Baker Street", "without spaces"}, Case{"a\tb", "x", "without spaces"},
                          Case{";addr", " \n ", "Type the text the trigger expands to."}}) {
        vm.setNewTrigger(c.trigger);
        vm.setNewExpansion(c.expansion);
        vm.addSnippet();
        EXPECT_TRUE(vm.snippetList().empty()) << c.trigger;
        ASSERT_TRUE(vm.snippetEntryError()) << c.trigger;
        EXPECT_NE(vm.snippetEntryError()->find(c.reason), std::string::npos) << *vm.snippetEntryError();
        EXPECT_EQ(vm.newTrigger(), c.trigger);
        EXPECT_EQ(vm.newExpansion(), c.expansion);
    }
    vm.setNewTrigger("  ;addr ");
    vm.setNewExpansion("221B Baker Street");
    vm.addSnippet();
    ASSERT_EQ(vm.snippetList().size(), 1u);
    EXPECT_FALSE(vm.snippetEntryError()) << "a good entry clears the reason";
}

TEST_F(SnippetsTest, ListedInPlainOrderAndDeletedById) {
    auto& vm = make();
    for (const char* trigger : {"b", "B", "a", "a"}) {
        vm.setNewTrigger(trigger);
        vm.setNewExpansion(std::string("for ") + trigger);
        vm.addSnippet();
    }
    std::vector<std::string> order;
    for (const auto& s : vm.snippetList())
        order.push_back(s.trigger);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a", "b"}));
    auto first = vm.snippetList()[1].id;
    vm.deleteSnippet(first);
    EXPECT_EQ(vm.snippetList().size(), 3u);
    for (auto s : std::vector<Snippet>(vm.snippetList()))
        vm.deleteSnippet(s.id);
    EXPECT_TRUE(vm.snippetList().empty());
    EXPECT_EQ(readFile(dir / "snippets.json").find("for"), std::string::npos);
}

TEST_F(SnippetsTest, AFailedSaveIsShown) {
    // The store's file lies under a regular file: no write can succeed.
    std::ofstream(dir / "blocker") << "x";
    snippets = std::make_unique<SnippetStore>(dir / "blocker" / "snippets.json");
    auto& vm = make();
    vm.setNewTrigger(";x");
    vm.setNewExpansion("expansion");
    vm.addSnippet();
    EXPECT_EQ(vm.snippetList().size(), 1u) << "kept in memory";
    ASSERT_TRUE(vm.snippetSaveError());
}

class PersonalizationTest : public SettingsFixture {
  protected:
    void learn() {
        personalizer->record(
            "The quarterly report is ready for your review today. Please send me your notes by Friday.", "en",
            "org.gnome.TextEditor", std::nullopt, Personalizer::Origin::userAuthored);
        personalizer->record("We should meet next week to talk about the launch plan.", std::nullopt,
                             "org.kde.kate", std::nullopt, Personalizer::Origin::userAuthored);
        personalizer->flush();
    }
};

TEST_F(PersonalizationTest, ReviewShowsEntriesAndDeletionUpdatesTheCount) {
    learn();
    auto& vm = make();
    ASSERT_GE(vm.learnedCount(), 2);
    vm.reviewPersonalizationData();
    EXPECT_TRUE(vm.showsPersonalizationReview());
    auto entries = vm.personalizationReviewEntries();
    ASSERT_EQ(static_cast<int64_t>(entries.size()), vm.learnedCount());
    auto count = vm.learnedCount();
    vm.deletePersonalizationEntry(entries[0].id());
    EXPECT_EQ(vm.learnedCount(), count - 1);
    EXPECT_EQ(vm.personalizationReviewEntries().size(), entries.size() - 1);
    vm.deletePersonalizationEntry("no such sentence");
    EXPECT_EQ(vm.learnedCount(), count - 1);
    EXPECT_FALSE(vm.personalizationDeletionError());
}

TEST_F(PersonalizationTest, EvidenceLinesInOrder) {
    Personalizer::ReviewEntry entry;
    entry.text = "Hello there.";
    entry.occurrenceCount = 3;
    entry.appOccurrences = {{"org.kde.kate", 1}, {"Org.Upper", 2}};
    entry.provenance = {{"Typed by you", 3}};
    auto rows = ModelSettingsViewModel::evidence(entry);
    std::vector<std::pair<std::string, std::string>> expected{{"Language", "Unknown"},
                                                              {"Occurrences", "3"},
                                                              {"Application", "Org.Upper \u00b7 2"},
                                                              {"Application", "org.kde.kate \u00b7 1"},
                                                              {"Source", "Typed by you \u00b7 3"}};
    EXPECT_EQ(rows, expected);
}

TEST_F(PersonalizationTest, ExportWritesTheDocumentOrShowsTheFailure) {
    learn();
    auto& vm = make();
    prompts.exportFile = dir / "export.json";
    vm.exportPersonalizationData();
    EXPECT_NE(readFile(dir / "export.json").find("\"sentences\""), std::string::npos);
    EXPECT_FALSE(vm.personalizationExportError());
    prompts.exportFile = dir / "missing" / "export.json";
    vm.exportPersonalizationData();
    EXPECT_TRUE(vm.personalizationExportError());
    vm.dismissExportError();
    EXPECT_FALSE(vm.personalizationExportError());
    prompts.exportFile.reset();
    vm.exportPersonalizationData();
    EXPECT_FALSE(vm.personalizationExportError()) << "a cancelled panel is no error";
}

TEST_F(PersonalizationTest, ClearingAsksFirst) {
    learn();
    auto& vm = make();
    auto count = vm.learnedCount();
    prompts.confirmAnswer = false;
    vm.clearLearnedData();
    EXPECT_EQ(prompts.confirmations, 1);
    EXPECT_EQ(vm.learnedCount(), count);
    EXPECT_EQ(personalizer->learnedCount(), count);

    vm.reviewPersonalizationData();
    prompts.confirmAnswer = true;
    vm.clearLearnedData();
    EXPECT_EQ(vm.learnedCount(), 0);
    EXPECT_EQ(personalizer->learnedCount(), 0);
    EXPECT_FALSE(vm.showsPersonalizationReview());
    EXPECT_TRUE(vm.personalizationReviewEntries().empty());
    EXPECT_FALSE(vm.clearError());
}

TEST_F(PersonalizationTest, AFailedClearIsShownAndKeepsTheCount) {
    std::ofstream(dir / "blocker") << "x";
    personalizer = std::make_unique<Personalizer>(dir / "blocker" / "personalization.json",
                                                  Personalizer::Config::standard(),
                                                  Personalizer::LanguageDetector{}, std::string(32, 'k'));
    auto& vm = make();
    vm.clearLearnedData();
    ASSERT_TRUE(vm.clearError());
    EXPECT_FALSE(vm.clearError()->empty());
    vm.dismissClearError();
    EXPECT_FALSE(vm.clearError());
}
