// Windows with the element trees of real conversation views, for the surrounding-context walks:
// a chat app (conversation list beside a message list above the reply field), a mail reply whose
// focused body quotes the message being answered, a forum thread in a browser's web area, and a
// long chat for benchmarks. Used by tests, benchmarks and developer modes on the simulated desktop.
#pragma once

#include "Platform/SimulatedDesktop.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::SimulatedConversations {

using NodeRef = SimulatedDesktop::NodeRef;

struct ChatMessage {
    std::string sender;
    std::string time; // shown beside the message, e.g. "11:42"
    std::string text;
    bool operator==(const ChatMessage&) const = default;
};

// A short exchange between the user ("Me") and Alice, oldest first.
std::vector<ChatMessage> sampleChat();

struct ChatOptions {
    int32_t pid = 410;
    std::string bundleID = "org.example.Chat";
    std::string appName = "Chat";
    std::string contact = "Alice";
    std::vector<ChatMessage> messages = sampleChat();
    // Text already in the reply field.
    std::string draft;
    // Every attribute read of the app's elements takes this many virtual seconds.
    double secondsPerRead = 0;
    // A password field in the conversation pane (an "unlock history" prompt) whose toolkit also
    // exposes the typed secret as a static-text child.
    bool secureFieldInConversation = false;
    Rect windowFrame{0, 0, 1000, 800};
};

struct ChatWindow {
    NodeRef app;
    NodeRef window;
    NodeRef sidebar;      // the conversation list with previews
    NodeRef conversation; // the pane holding the header, the message list and the composer
    NodeRef messageList;
    NodeRef composer;
    NodeRef replyField;
    NodeRef secureField; // null unless asked for
    NodeRef secureChild; // the secret's static-text child of secureField
    // The message texts as shown, oldest first.
    std::vector<std::string> messageTexts;
};

// Builds the window and gives the reply field keyboard focus.
ChatWindow addChatWindow(SimulatedDesktop& desktop, const ChatOptions& options = {});

// A chat whose conversation pane holds about `elementCount` elements (four per message), for
// measuring walks over large trees.
ChatWindow addLargeChat(SimulatedDesktop& desktop, int elementCount, double secondsPerRead = 0,
                        int32_t pid = 430);

struct MailOptions {
    int32_t pid = 420;
    std::string bundleID = "org.example.Mail";
    std::string appName = "Mail";
    std::string to = "bob@example.com";
    std::string subject = "Re: Quarterly figures";
    // The user's reply paragraphs, above the quote.
    std::vector<std::string> reply{"Thanks Bob, that works for me.", "I'll have the slides ready."};
    std::string quoteHeader = "On Monday, 3 March 2025, Bob Stone wrote:";
    std::vector<std::string> quoted{"> Hi all,", "> Can we meet at 10 on Thursday to go through the figures?",
                                    "> I'll bring the printed report.", "> Bob"};
    double secondsPerRead = 0;
};

struct MailWindow {
    NodeRef app;
    NodeRef window;
    NodeRef toField;
    NodeRef subjectField;
    // The focused compose body: an editable web area whose value is the whole message and whose
    // children are its paragraphs (they do not follow later typing).
    NodeRef body;
    std::vector<NodeRef> paragraphs;
};

MailWindow addMailReply(SimulatedDesktop& desktop, const MailOptions& options = {});

struct ForumPost {
    std::string author;
    std::string date;
    std::string text;
    bool operator==(const ForumPost&) const = default;
};

struct BrowserOptions {
    int32_t pid = 440;
    std::string bundleID = "org.mozilla.firefox";
    std::string appName = "Firefox";
    std::string url = "https://forum.example.org/t/trail-running-shoes/42";
    std::string title = "Which trail running shoes for muddy routes?";
    std::vector<ForumPost> posts{
        {"ridgewalker", "2 days ago", "My old pair has no grip left. What do you run in on muddy trails?"},
        {"fellrunner_kate", "1 day ago", "Deep lugs matter more than the brand. Look for 6 mm or more."},
        {"ridgewalker", "20 hours ago", "Thanks, are the wider ones worth it for long distances?"},
    };
    std::string draft;
    double secondsPerRead = 0;
};

struct BrowserWindow {
    NodeRef app;
    NodeRef window;
    NodeRef addressBar;
    NodeRef webArea;
    NodeRef navigation; // landmark with the site's links
    NodeRef main;       // subrole "AXLandmarkMain"
    NodeRef replyField;
};

BrowserWindow addBrowserThread(SimulatedDesktop& desktop, const BrowserOptions& options = {});

// A static-text element showing `text`.
NodeRef addStaticText(SimulatedDesktop& desktop, const NodeRef& parent, const std::string& text,
                      std::optional<Rect> frame = std::nullopt);

} // namespace corvel::SimulatedConversations
