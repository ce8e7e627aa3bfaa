// Element trees shaped like the conversation views of chat, mail and browser apps, as their
// accessibility layers expose them: static texts grouped in rows, lists and landmarks.
#include "Platform/SimulatedConversations.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace corvel::SimulatedConversations {
namespace {

using ElementSpec = SimulatedDesktop::ElementSpec;
using FieldSpec = SimulatedDesktop::FieldSpec;

NodeRef addGroup(SimulatedDesktop& desktop, const NodeRef& parent, std::string role,
                 std::optional<Rect> frame = std::nullopt,
                 std::optional<std::string> subrole = std::nullopt) {
    ElementSpec spec;
    spec.role = std::move(role);
    spec.frame = frame;
    spec.subrole = std::move(subrole);
    return desktop.addElement(parent, spec);
}

NodeRef addButton(SimulatedDesktop& desktop, const NodeRef& parent, const std::string& title, Rect frame) {
    ElementSpec spec;
    spec.role = "AXButton";
    spec.frame = frame;
    spec.attributes["AXTitle"] = title;
    return desktop.addElement(parent, spec);
}

NodeRef addAppNode(SimulatedDesktop& desktop, int32_t pid, const std::string& bundleID,
                   const std::string& name, double secondsPerRead) {
    SimulatedDesktop::AppSpec spec;
    spec.pid = pid;
    spec.bundleID = bundleID;
    spec.name = name;
    spec.secondsPerRead = secondsPerRead;
    return desktop.addApp(spec);
}

std::string preview(const std::string& text) {
    constexpr size_t previewGraphemes = 28;
    if (text::graphemeCount(text) <= previewGraphemes) return text;
    return text::trimmed(text::prefixGraphemes(text, previewGraphemes)) + "\u2026";
}

} // namespace

NodeRef addStaticText(SimulatedDesktop& desktop, const NodeRef& parent, const std::string& text,
                      std::optional<Rect> frame) {
    ElementSpec spec;
    spec.role = "AXStaticText";
    spec.frame = frame;
    spec.attributes["AXValue"] = text;
    return desktop.addElement(parent, spec);
}

std::vector<ChatMessage> sampleChat() {
    return {
        {"Alice", "09:12", "Morning! Did you get a chance to look at the venue list?"},
        {"Me", "09:20", "Yes, the boathouse looks best, but it only has Saturday free."},
        {"Alice", "09:21", "Saturday works for most people, I asked around yesterday."},
        {"Alice", "09:21", "\U0001F44D"},
        {"Me", "09:34", "Great. Should we book the big room or the terrace?"},
        {"Alice", "09:40", "The terrace, if the forecast holds. Can you call them before noon?"},
    };
}

ChatWindow addChatWindow(SimulatedDesktop& desktop, const ChatOptions& options) {
    ChatWindow w;
    w.app = addAppNode(desktop, options.pid, options.bundleID, options.appName, options.secondsPerRead);
    const Rect& f = options.windowFrame;
    w.window = desktop.addWindow(w.app, f);
    desktop.setAttribute(w.window, "AXTitle", options.contact + " - " + options.appName);

    // The conversation list: names, previews of each conversation's last message, times.
    w.sidebar = addGroup(desktop, w.window, "AXGroup", Rect{f.x, f.y, 250, f.height});
    NodeRef list = addGroup(desktop, w.sidebar, "AXList", Rect{f.x, f.y + 40, 250, f.height - 40});
    const std::string lastText = options.messages.empty() ? std::string() : options.messages.back().text;
    const std::vector<std::pair<std::string, std::string>> others{
        {options.contact, preview(lastText)},
        {"Book club", "Next month we read the lighthouse novel"},
        {"Dan", "See you at the station"},
    };
    for (size_t i = 0; i < others.size(); ++i) {
        double y = f.y + 44 + static_cast<double>(i) * 64;
        NodeRef row = addGroup(desktop, list, "AXGroup", Rect{f.x + 8, y, 234, 60});
        addStaticText(desktop, row, others[i].first, Rect{f.x + 16, y + 6, 180, 18});
        addStaticText(desktop, row, others[i].second, Rect{f.x + 16, y + 28, 210, 18});
        addStaticText(desktop, row, "09:4" + std::to_string(i), Rect{f.x + 200, y + 6, 36, 18});
    }

    // The open conversation: header, messages, the composer at the bottom.
    const double paneX = f.x + 250, paneWidth = f.width - 250;
    w.conversation = addGroup(desktop, w.window, "AXGroup", Rect{paneX, f.y, paneWidth, f.height});
    addStaticText(desktop, w.conversation, options.contact, Rect{paneX + 20, f.y + 10, 300, 24});
    w.messageList =
        addGroup(desktop, w.conversation, "AXList", Rect{paneX, f.y + 44, paneWidth, f.height - 160});
    for (size_t i = 0; i < options.messages.size(); ++i) {
        const ChatMessage& m = options.messages[i];
        double y = f.y + 50 + static_cast<double>(i) * 60;
        bool mine = m.sender == "Me";
        double x = mine ? paneX + paneWidth - 420 : paneX + 10;
        NodeRef row = addGroup(desktop, w.messageList, "AXGroup", Rect{x, y, 410, 56});
        addStaticText(desktop, row, m.sender, Rect{x + 8, y + 2, 120, 16});
        addStaticText(desktop, row, m.text, Rect{x + 8, y + 20, 340, 32});
        addStaticText(desktop, row, m.time, Rect{x + 360, y + 2, 40, 16});
        w.messageTexts.push_back(m.text);
    }
    if (options.secureFieldInConversation) {
        FieldSpec secure;
        secure.role = "AXTextField";
        secure.subrole = "AXSecureTextField";
        secure.text = "tr0ub4dor&3";
        secure.frame = Rect{paneX + 20, f.y + f.height - 150, 300, 28};
        w.secureField = desktop.addTextField(w.conversation, secure);
        w.secureChild = addStaticText(desktop, w.secureField, secure.text, secure.frame);
    }
    w.composer =
        addGroup(desktop, w.conversation, "AXGroup", Rect{paneX, f.y + f.height - 110, paneWidth, 110});
    FieldSpec reply;
    reply.role = "AXTextArea";
    reply.text = options.draft;
    reply.placeholder = "Message " + options.contact;
    reply.frame = Rect{paneX + 10, f.y + f.height - 100, paneWidth - 110, 60};
    w.replyField = desktop.addTextField(w.composer, reply);
    addButton(desktop, w.composer, "Send", Rect{paneX + paneWidth - 90, f.y + f.height - 90, 80, 40});
    desktop.focus(w.replyField);
    return w;
}

ChatWindow addLargeChat(SimulatedDesktop& desktop, int elementCount, double secondsPerRead, int32_t pid) {
    static const char* const topics[] = {
        "the venue for Saturday",     "the train times back home",  "who brings the speakers",
        "the budget for decorations", "the playlist for the night", "the weather forecast",
        "the guest list so far",      "parking near the boathouse",
    };
    ChatOptions options;
    options.pid = pid;
    options.bundleID = "org.example.BigChat";
    options.appName = "Big Chat";
    options.secondsPerRead = secondsPerRead;
    options.messages.clear();
    // Four elements per message; the header, list, composer, field and button make up the rest.
    const int count = std::max(1, (elementCount - 6) / 4);
    for (int i = 0; i < count; ++i) {
        ChatMessage m;
        m.sender = i % 3 == 1 ? "Me" : "Alice";
        m.time = std::to_string(8 + (i / 60) % 12) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
        m.text = "Message " + std::to_string(i + 1) + ": what do you think about " +
                 topics[static_cast<size_t>(i) % std::size(topics)] + "?";
        options.messages.push_back(std::move(m));
    }
    return addChatWindow(desktop, options);
}

MailWindow addMailReply(SimulatedDesktop& desktop, const MailOptions& options) {
    MailWindow w;
    w.app = addAppNode(desktop, options.pid, options.bundleID, options.appName, options.secondsPerRead);
    w.window = desktop.addWindow(w.app, Rect{100, 50, 900, 700});
    desktop.setAttribute(w.window, "AXTitle", options.subject);
    NodeRef toolbar = addGroup(desktop, w.window, "AXToolbar", Rect{100, 50, 900, 50});
    addButton(desktop, toolbar, "Send", Rect{110, 58, 70, 34});
    NodeRef header = addGroup(desktop, w.window, "AXGroup", Rect{100, 100, 900, 60});
    addStaticText(desktop, header, "To:", Rect{110, 104, 60, 22});
    FieldSpec to;
    to.role = "AXTextField";
    to.text = options.to;
    to.frame = Rect{180, 104, 800, 22};
    w.toField = desktop.addTextField(header, to);
    addStaticText(desktop, header, "Subject:", Rect{110, 132, 60, 22});
    FieldSpec subject;
    subject.role = "AXTextField";
    subject.text = options.subject;
    subject.frame = Rect{180, 132, 800, 22};
    w.subjectField = desktop.addTextField(header, subject);

    std::vector<std::string> lines = options.reply;
    lines.push_back(options.quoteHeader);
    lines.insert(lines.end(), options.quoted.begin(), options.quoted.end());
    FieldSpec body;
    body.role = "AXWebArea";
    body.text = text::join(options.reply, "\n") + "\n\n" + options.quoteHeader + "\n" +
                text::join(options.quoted, "\n");
    body.caretUtf16 = static_cast<int64_t>(text::utf16Length(text::join(options.reply, "\n")));
    body.frame = Rect{110, 170, 880, 560};
    w.body = desktop.addTextField(w.window, body);
    for (size_t i = 0; i < lines.size(); ++i)
        w.paragraphs.push_back(
            addStaticText(desktop, w.body, lines[i], Rect{120, 180 + static_cast<double>(i) * 22, 860, 20}));
    desktop.focus(w.body);
    return w;
}

BrowserWindow addBrowserThread(SimulatedDesktop& desktop, const BrowserOptions& options) {
    BrowserWindow w;
    w.app = addAppNode(desktop, options.pid, options.bundleID, options.appName, options.secondsPerRead);
    w.window = desktop.addWindow(w.app, Rect{0, 0, 1280, 900});
    desktop.setAttribute(w.window, "AXTitle", options.title + " - " + options.appName);
    NodeRef toolbar = addGroup(desktop, w.window, "AXToolbar", Rect{0, 0, 1280, 80});
    FieldSpec address;
    address.role = "AXTextField";
    address.identifier = "urlbar-input";
    address.text = options.url;
    address.frame = Rect{200, 40, 800, 30};
    w.addressBar = desktop.addTextField(toolbar, address);

    w.webArea = desktop.addWebArea(w.window, options.url, Rect{0, 80, 1280, 820});
    w.navigation = addGroup(desktop, w.webArea, "AXGroup", Rect{0, 80, 1280, 40}, "AXLandmarkNavigation");
    const char* const links[] = {"Latest", "Categories", "Log in"};
    for (size_t i = 0; i < std::size(links); ++i) {
        Rect r{20 + static_cast<double>(i) * 120, 88, 100, 24};
        NodeRef link = addGroup(desktop, w.navigation, "AXLink", r);
        addStaticText(desktop, link, links[i], r);
    }
    w.main = addGroup(desktop, w.webArea, "AXGroup", Rect{140, 130, 1000, 760}, "AXLandmarkMain");
    NodeRef heading = addGroup(desktop, w.main, "AXHeading", Rect{160, 140, 900, 36});
    addStaticText(desktop, heading, options.title, Rect{160, 140, 900, 36});
    for (size_t i = 0; i < options.posts.size(); ++i) {
        const ForumPost& p = options.posts[i];
        double y = 190 + static_cast<double>(i) * 130;
        NodeRef article = addGroup(desktop, w.main, "AXGroup", Rect{160, y, 960, 120}, "AXDocumentArticle");
        addStaticText(desktop, article, p.author, Rect{170, y + 6, 200, 18});
        addStaticText(desktop, article, p.date, Rect{900, y + 6, 200, 18});
        addStaticText(desktop, article, p.text, Rect{170, y + 30, 900, 60});
        addButton(desktop, article, "Reply", Rect{1040, y + 92, 70, 24});
    }
    double formY = 190 + static_cast<double>(options.posts.size()) * 130;
    NodeRef form = addGroup(desktop, w.main, "AXGroup", Rect{160, formY, 960, 200});
    addStaticText(desktop, form, "Your reply", Rect{170, formY + 4, 200, 18});
    FieldSpec reply;
    reply.role = "AXTextArea";
    reply.text = options.draft;
    reply.frame = Rect{170, formY + 28, 940, 120};
    w.replyField = desktop.addTextField(form, reply);
    addButton(desktop, form, "Post reply", Rect{1010, formY + 156, 100, 30});
    desktop.focus(w.replyField);
    return w;
}

} // namespace corvel::SimulatedConversations
