#include "Platform/SimulatedConversations.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using namespace corvel::SimulatedConversations;

TEST(SimulatedConversations, SlowAppsChargeEveryReadToTheClock) {
    SimulatedDesktop desktop;
    ChatOptions options;
    options.pid = 1;
    options.secondsPerRead = 0.25;
    ChatWindow slow = addChatWindow(desktop, options);
    ChatWindow fast = addLargeChat(desktop, 100, 0, 2);
    const double start = desktop.now();
    auto handle = desktop.handle(slow.replyField);
    (void)handle->attribute("AXRole");
    (void)handle->parameterizedAttribute("AXStringForRange", TextRange{0, 0});
    EXPECT_DOUBLE_EQ(desktop.now() - start, 0.5);
    (void)desktop.handle(fast.replyField)->attribute("AXRole");
    (void)desktop.systemWideElement()->attribute("AXFocusedUIElement");
    EXPECT_DOUBLE_EQ(desktop.now() - start, 0.5) << "other apps and the system-wide element cost nothing";
    EXPECT_EQ(desktop.totalReads(), 4);
}

TEST(SimulatedConversations, ReadLogCountsPerNodeAndBelow) {
    SimulatedDesktop desktop;
    ChatOptions options;
    options.secureFieldInConversation = true;
    ChatWindow chat = addChatWindow(desktop, options);
    ASSERT_TRUE(chat.secureField && chat.secureChild);
    EXPECT_EQ(desktop.readsBelow(chat.secureField), 0);
    (void)desktop.handle(chat.secureChild)->attribute("AXValue");
    (void)desktop.handle(chat.secureChild)->attribute("AXRole");
    EXPECT_EQ(desktop.readsBelow(chat.secureField), 2);
    EXPECT_EQ(desktop.readCount(chat.secureChild), 2);
    EXPECT_EQ(desktop.readCount(chat.secureField), 0);
    EXPECT_EQ(desktop.readsBelow(chat.window), 2);
}

TEST(SimulatedConversations, WindowsFocusTheirReplyField) {
    SimulatedDesktop desktop;
    auto focusedNow = [&] {
        return desktop.systemWideElement()->attribute("AXFocusedUIElement").value.element();
    };

    ChatWindow chat = addChatWindow(desktop);
    EXPECT_TRUE(sameElement(focusedNow(), desktop.handle(chat.replyField)));
    EXPECT_EQ(chat.messageTexts.size(), sampleChat().size());

    MailWindow mail = addMailReply(desktop);
    EXPECT_TRUE(sameElement(focusedNow(), desktop.handle(mail.body)));
    EXPECT_EQ(desktop.text(mail.body).find("Thanks Bob"), 0u);
    EXPECT_EQ(desktop.selection(mail.body).location, 58) << "caret after the reply, above the quote";

    BrowserWindow page = addBrowserThread(desktop);
    EXPECT_TRUE(sameElement(focusedNow(), desktop.handle(page.replyField)));
    EXPECT_EQ(desktop.frontmostApplication()->bundleID, "org.mozilla.firefox");

    ChatWindow big = addLargeChat(desktop, 2000);
    EXPECT_EQ(big.messageTexts.size(), 498u);
}
