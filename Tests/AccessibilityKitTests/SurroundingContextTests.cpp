// The collection over realistic conversation windows: container search, document-order walk,
// budgets and deadlines on a slow app, the fingerprint, and secure fields that are never read.
#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AccessibilityKit/SurroundingContextSpike.hpp"
#include "Platform/SimulatedConversations.hpp"
#include "Support/Text.hpp"

#include "Support/Log.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace corvel;
using namespace corvel::SimulatedConversations;

namespace {

struct SurroundingContext : ::testing::Test {
    SimulatedDesktop desktop;
    AccessibilityContext reader{desktop};

    void SetUp() override { AX::resetFocusState(); }
    void TearDown() override { AX::resetFocusState(); }

    AccessibilityContext::CollectMetrics collect(int maxChars = 1500) {
        return reader.surroundingContextMeasured(maxChars);
    }
    SimulatedDesktop::NodeRef text(const SimulatedDesktop::NodeRef& parent, const std::string& value) {
        return addStaticText(desktop, parent, value);
    }
};

// Lines of the chat's conversation pane as the assembler leaves them: header, then each message's
// sender and text, times and emoji-only messages dropped.
std::string expectedChat(const std::vector<ChatMessage>& messages, const std::string& contact) {
    std::vector<std::string> lines{contact};
    for (const auto& m : messages) {
        if (lines.back() != m.sender) lines.push_back(m.sender);
        if (m.text != "\U0001F44D") lines.push_back(m.text);
    }
    return text::join(lines, "\n");
}

} // namespace

TEST_F(SurroundingContext, ChatReplyGetsTheConversationAboveInDocumentOrder) {
    ChatOptions options;
    options.draft = "Sure, I'll call them at eleven";
    ChatWindow chat = addChatWindow(desktop, options);

    auto m = collect();
    EXPECT_EQ(m.containerRole, "AXGroup");
    EXPECT_FALSE(m.containerIsFocused);
    ASSERT_TRUE(m.context);
    EXPECT_EQ(*m.context, expectedChat(options.messages, options.contact));
    EXPECT_EQ(m.context->find("call them at eleven"), std::string::npos)
        << "the draft is the user's own text";
    EXPECT_EQ(m.context->find("Book club"), std::string::npos)
        << "the conversation list lies outside the pane";
    EXPECT_GT(m.nodesVisited, 20);
    EXPECT_EQ(reader.surroundingContext(1500), m.context);
    EXPECT_EQ(AccessibilityContext::collectCurrentContext(desktop, 1500), m.context);

    // A small budget keeps the latest messages, starting at a line start.
    auto shortened = collect(80);
    EXPECT_EQ(shortened.context, "Alice\nThe terrace, if the forecast holds. Can you call them before noon?");

    // The raw blocks mark the field's own text.
    auto raw = reader.surroundingContextRawBlocks(1500);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.front(), "Alice");
    EXPECT_EQ(raw.back(), "[F] Sure, I'll call them at eleven");
    EXPECT_EQ(
        std::count_if(raw.begin(), raw.end(), [](const std::string& b) { return b.rfind("[F] ", 0) == 0; }),
        1);
    (void)chat;
}

TEST_F(SurroundingContext, MailReplyQuotesTheAnsweredMessageOnly) {
    MailWindow mail = addMailReply(desktop);
    auto m = collect();
    EXPECT_TRUE(m.containerIsFocused) << "the compose body holds the whole message";
    EXPECT_EQ(m.containerRole, "AXWebArea");
    EXPECT_EQ(m.context, "On Monday, 3 March 2025, Bob Stone wrote:\n> Hi all,\n"
                         "> Can we meet at 10 on Thursday to go through the figures?\n"
                         "> I'll bring the printed report.\n> Bob");
    // Every block lies inside the focused field.
    auto raw = reader.surroundingContextRawBlocks(0);
    ASSERT_EQ(raw.size(), mail.paragraphs.size());
    for (const auto& b : raw)
        EXPECT_EQ(b.rfind("[F] ", 0), 0u) << b;
    // A quote too long for the budget keeps its beginning.
    EXPECT_EQ(collect(60).context, "On Monday, 3 March 2025, Bob Stone wrote:\n> Hi all,");
}

TEST_F(SurroundingContext, BrowserReplyUsesTheMainLandmarkOfThePage) {
    BrowserOptions options;
    options.draft = "I run in the wide ones";
    BrowserWindow page = addBrowserThread(desktop, options);
    auto m = collect();
    EXPECT_FALSE(m.containerIsFocused);
    ASSERT_TRUE(m.context);
    std::vector<std::string> lines{options.title};
    for (const auto& p : options.posts)
        lines.insert(lines.end(), {p.author, p.date, p.text});
    lines.push_back("Your reply");
    EXPECT_EQ(*m.context, text::join(lines, "\n"));
    EXPECT_TRUE(
        sameElement(AccessibilityContext::conversationContainer(desktop, desktop.handle(page.replyField)),
                    desktop.handle(page.main)));
}

TEST_F(SurroundingContext, ContainerSearchEdgeCases) {
    auto app = desktop.addApp(500, "org.example.Edge", "Edge");
    auto window = desktop.addWindow(app, {0, 0, 800, 600});

    // Six texts beside the field in the window itself: the window is never chosen.
    for (int i = 0; i < 8; ++i)
        text(window, "Line " + std::to_string(i));
    SimulatedDesktop::FieldSpec spec;
    spec.text = "draft";
    auto field = desktop.addTextField(window, spec);
    desktop.focus(field);
    auto m = collect();
    EXPECT_TRUE(m.containerIsFocused);
    EXPECT_EQ(m.containerRole, "AXTextArea");
    EXPECT_EQ(m.context, std::nullopt) << "its own text, and no quote in it";
    EXPECT_EQ(m.nodesVisited, 1);

    // A main landmark is chosen even without text.
    SimulatedDesktop::ElementSpec landmark;
    landmark.subrole = "AXLandmarkMain";
    auto main = desktop.addElement(window, landmark);
    auto group = desktop.addElement(main, {});
    auto inner = desktop.addTextField(group, spec);
    EXPECT_TRUE(sameElement(AccessibilityContext::conversationContainer(desktop, desktop.handle(inner)),
                            desktop.handle(main)));

    // A group with exactly five texts does not qualify, six do.
    auto five = desktop.addElement(window, {});
    for (int i = 0; i < 5; ++i)
        text(five, "Five " + std::to_string(i));
    auto fiveField = desktop.addTextField(five, {}); // empty: it does not count itself
    EXPECT_TRUE(sameElement(AccessibilityContext::conversationContainer(desktop, desktop.handle(fiveField)),
                            desktop.handle(fiveField)));
    text(five, "Five 5");
    EXPECT_TRUE(sameElement(AccessibilityContext::conversationContainer(desktop, desktop.handle(fiveField)),
                            desktop.handle(five)));

    // A focused element with six texts of its own is its own container, all its blocks inside.
    auto editor = desktop.addTextField(window, spec);
    for (int i = 0; i < 6; ++i)
        text(editor, "Para " + std::to_string(i));
    desktop.focus(editor);
    auto own = collect();
    EXPECT_TRUE(own.containerIsFocused);
    auto raw = reader.surroundingContextRawBlocks(1500);
    ASSERT_EQ(raw.size(), 7u);
    for (const auto& b : raw)
        EXPECT_EQ(b.rfind("[F] ", 0), 0u);
}

TEST_F(SurroundingContext, WhitespaceOnlyValuesGiveNoBlockAndSpacesAreKept) {
    auto app = desktop.addApp(501, "org.example.Edge", "Edge");
    auto window = desktop.addWindow(app, {0, 0, 800, 600});
    auto pane = desktop.addElement(window, {});
    for (const char* v : {"  padded  ", " \n\t ", "one", "two", "three", "four", "five"})
        text(pane, v);
    SimulatedDesktop::ElementSpec button;
    button.role = "AXButton";
    button.attributes["AXValue"] = "not text-bearing";
    desktop.addElement(pane, button);
    auto field = desktop.addTextField(pane, {});
    desktop.focus(field);
    EXPECT_EQ(reader.surroundingContextRawBlocks(1500),
              (std::vector<std::string>{"  padded  ", "one", "two", "three", "four", "five"}));
}

TEST_F(SurroundingContext, LargeConversationStopsAtTheWalkBudgetInDocumentOrder) {
    ChatWindow chat = addLargeChat(desktop, 2000);
    auto m = collect();
    EXPECT_EQ(m.nodesVisited, AccessibilityContext::contextWalkBudget);
    // Pane, header and list, then four elements per message: 1497 elements hold 374 whole
    // messages and the row of the next.
    auto raw = reader.surroundingContextRawBlocks(1500);
    ASSERT_EQ(raw.size(), 1u + 374 * 3);
    EXPECT_EQ(raw[1], "Alice");
    EXPECT_EQ(raw[2], chat.messageTexts[0]);
    EXPECT_EQ(raw[raw.size() - 2], chat.messageTexts[373]);
    ASSERT_TRUE(m.context);
    EXPECT_LE(text::graphemeCount(*m.context), 1500u);
    EXPECT_NE(m.context->find(chat.messageTexts[373]), std::string::npos) << "the tail is kept";
}

TEST_F(SurroundingContext, SlowAppIsCutAtTheDeadlineAndKeepsWhatWasRead) {
    // Every read takes 0.5 ms of virtual time: the 0.2 s walk reaches only the first messages.
    ChatWindow chat = addLargeChat(desktop, 2000, 0.0005);
    const int64_t readsBefore = desktop.totalReads();
    auto m = collect();
    EXPECT_GT(m.nodesVisited, 10);
    EXPECT_LT(m.nodesVisited, 200);
    EXPECT_GE(m.elapsedMilliseconds, 200.0);
    EXPECT_LT(m.elapsedMilliseconds, 450.0) << "search and walk each stop at their 0.2 s deadline";
    ASSERT_TRUE(m.context);
    EXPECT_NE(m.context->find(chat.messageTexts[0]), std::string::npos);
    EXPECT_EQ(m.context->find(chat.messageTexts.back()), std::string::npos);
    EXPECT_LT(desktop.totalReads() - readsBefore, 1000);

    // The fingerprint is cut by its own deadline or budget as well.
    const double start = desktop.now();
    ASSERT_TRUE(AccessibilityContext::focusFingerprint(desktop));
    EXPECT_LT(desktop.now() - start, 0.5);
}

TEST_F(SurroundingContext, FingerprintKeysTheViewNotTheTyping) {
    ChatWindow chat = addChatWindow(desktop);
    auto fp = AccessibilityContext::focusFingerprint(desktop);
    ASSERT_TRUE(fp);
    std::string texts = "Alice";
    for (const auto& m : sampleChat())
        texts += m.sender + m.text + m.time;
    EXPECT_EQ(*fp, "410|250,0,750x800|" + text::prefixGraphemes(texts, 220));

    desktop.typeText(chat.replyField, "Typing does not move the key");
    EXPECT_EQ(AccessibilityContext::focusFingerprint(desktop), fp);

    // Another view has another key; no focus, no key.
    addMailReply(desktop);
    auto mailFp = AccessibilityContext::focusFingerprint(desktop);
    EXPECT_NE(mailFp, fp);
    EXPECT_EQ(mailFp, "420|110,170,880x560|") << "the container is the field itself: no text enters";
    desktop.clearFocus();
    EXPECT_EQ(AccessibilityContext::focusFingerprint(desktop), std::nullopt);
    EXPECT_EQ(collect(), AccessibilityContext::CollectMetrics{});
    EXPECT_TRUE(reader.surroundingContextRawBlocks(1500).empty());
}

TEST_F(SurroundingContext, FingerprintFrameEdgeCases) {
    auto app = desktop.addApp(502, "org.example.Edge", "Edge");
    auto window = desktop.addWindow(app, {0, 0, 800, 600});
    SimulatedDesktop::ElementSpec landmark;
    landmark.subrole = "AXLandmarkMain"; // no frame, no text
    auto main = desktop.addElement(window, landmark);
    auto field = desktop.addTextField(main, {});
    desktop.focus(field);
    EXPECT_EQ(AccessibilityContext::focusFingerprint(desktop), "502|-|");

    desktop.setAttribute(main, "AXPosition", Point{12.9, -3.7});
    desktop.setAttribute(main, "AXSize", Size{640.5, 480});
    EXPECT_EQ(AccessibilityContext::focusFingerprint(desktop), "502|12,-3,640x480|");
    desktop.setAttribute(main, "AXSize", Size{std::numeric_limits<double>::infinity(), 480});
    EXPECT_EQ(AccessibilityContext::focusFingerprint(desktop), "502|-|");
}

TEST_F(SurroundingContext, SecureFieldsAreNeverReadNorAnythingBelowThem) {
    ChatOptions options;
    options.secureFieldInConversation = true;
    ChatWindow chat = addChatWindow(desktop, options);
    const std::string secret = desktop.text(chat.secureField);
    LogCapture logs;

    auto runEverything = [&] {
        std::vector<std::string> outputs;
        auto m = collect();
        outputs.push_back(m.context.value_or(""));
        outputs.push_back(AccessibilityContext::focusFingerprint(desktop).value_or(""));
        outputs.push_back(text::join(reader.surroundingContextRawBlocks(1500), "\n"));
        auto report = reader.surroundingContextReport();
        outputs.push_back(report.textDump());
        outputs.push_back(reader.ancestorContainerReport().summary());
        std::vector<std::string> records;
        SurroundingContextSpikeCapture spike(
            desktop, reader, {[] { return true; }, [&](std::string_view r) { records.emplace_back(r); }});
        std::set<std::string> once;
        spike.capture("org.example.Chat", once);
        outputs.insert(outputs.end(), records.begin(), records.end());
        return outputs;
    };

    // With the reply field focused, and with the password field itself focused.
    for (bool focusSecure : {false, true}) {
        if (focusSecure) desktop.focus(chat.secureField);
        for (const auto& out : runEverything())
            EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_EQ(desktop.secureValueReads(), 0);
        EXPECT_EQ(desktop.readsBelow(chat.secureField), 0) << "nothing below a secure field is read";
        EXPECT_GT(desktop.readCount(chat.secureField, "AXSubrole"), 0) << "the walks did reach it";
    }
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
