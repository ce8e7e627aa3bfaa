// The Help page: what the program does, how to accept suggestions, what each settings tab holds,
// the tray menu, what to check when nothing appears, the advanced settings and privacy.
#include "InfoWindows/InfoWindows.hpp"
#include "PlatformQt/WidgetSupport.hpp"

#include "AppConfig/AppConfigStore.hpp"
#include "Style.hpp"
#include "Support/AppInfo.hpp"
#include "WindowSupport.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <string>
#include <utility>
#include <vector>

namespace corvel {

using namespace infoui;

namespace {

struct HelpItem {
    enum class Kind { paragraph, note, subheading, bullet };
    Kind kind;
    std::string title;
    std::string text;
};

struct HelpSettingsGroup {
    std::string title;
    std::string symbol;
    std::vector<std::pair<std::string, std::string>> rows;
};

namespace content {
const std::vector<std::pair<std::string, std::string>> keyRows{
    {"Tab", "Accept the next word of the suggestion. The rest stays in grey, so you can keep taking it one "
            "word at a time and stop wherever you like."},
    {"Tab Tab", "Accept two words by default. Turn on “Double-Tab accepts the whole suggestion” in General "
                "if you prefer two quick presses to take everything at once."},
    {"Esc",
     "Dismiss the suggestion. This also gives Tab back to the app, for moving to the next field or control."},
    {"Type something else",
     "Ignores the suggestion. It disappears and a new one is worked out from what you have written."},
    {"Type it yourself",
     "If you type what the suggestion was already offering, it stays where it is and shortens as you go — so "
     "you can write the first few words yourself and still take the rest with Tab. Velmarin does not go back "
     "to the model while this is happening, which is what makes it instant."}};

const std::vector<std::pair<std::string, std::string>> kindBullets{
    {"Carrying on the sentence",
     "The main event: the model reads what you have written and suggests what comes next."},
    {"Finishing the word you are typing",
     "The local model uses the sentence around the cursor to decide whether the letters are already a whole "
     "word or should grow into a longer one. The system's spelling dictionaries help Velmarin validate and "
     "clean up the result."},
    {"Fixing a misspelling",
     "Just after you finish a word, Velmarin underlines a typo in orange and shows the correction inline "
     "when it fits. Press Tab to correct it or Esc to dismiss it for that word."},
    {"Expanding a snippet",
     "Short triggers you set up yourself. Type “;addr” and your full address appears, ready to accept."}};

const std::vector<HelpSettingsGroup> settingsGroups{
    {"General",
     "gearshape",
     {{"Launch Velmarin at login", "Starts Velmarin automatically when you log in, so it is always ready."},
      {"Suggestion length",
       "Short, Medium or Long. Short offers a couple of words at a time; Long will carry on for a sentence. "
       "This is a preference rather than a rule — Velmarin still stops where the sentence naturally ends."},
      {"Spelling corrections", "Underlines the misspelled word in orange and shows the correction inline "
                               "when it fits. Tab applies it; Esc dismisses it for that word."},
      {"Languages you write in",
       "Tick the languages you use. Spelling corrections and language-aware completion checks consult only "
       "those, while the model uses the detected language for suggestions. Leave everything unticked and "
       "Velmarin works the language out as you type. Only languages the system has a spelling dictionary for "
       "are listed — installing that language's Hunspell dictionary package is what adds one."}}},
    {"Apps",
     "square.grid.2x2",
     {{"Instructions everywhere", "With Velmarin's default base model, paste a few example sentences in the "
                                  "voice you want it to imitate. A compatible instruction-tuned custom model "
                                  "instead accepts written role, audience or tone guidance."},
      {"For specific apps",
       "Give one app its own instructions — formal in your mail app, casual in chat — or turn Velmarin off in it "
       "entirely. Apps are added with “+”, which lets you pick any installed app, and removed with “−”."},
      {"For specific websites",
       "Turn Velmarin off on a website and it stays off there in every browser. A domain covers everything "
       "under it, so example.com also covers mail.example.com. Add the site you are on with “+”, or type one "
       "you are not on. Velmarin reads which site a browser is showing only while this list has something in "
       "it."}}},
    {"Context awareness",
     "brain.head.profile",
     {{"Personalization",
       "Optional, on-device memory built only from sentences you finish. Review Data… shows every learned "
       "sentence and its understandable evidence; from there you can export a readable copy or delete one "
       "entry. Clear erases the active learned collection."},
      {"Personalize by website in browsers",
       "An additional opt-in. Velmarin prefers writing learned on the same website, then falls back to "
       "browser and general writing. It stores only the hostname — never a page path, search, title or "
       "account — and shows that evidence in Review Data…."},
      {"Surrounding context",
       "Lets Velmarin read the message you are replying to and the thread around it, so suggestions fit the "
       "conversation rather than guessing. It reads only the window you are typing in, never password "
       "fields, and nothing leaves your computer. Off unless you turn it on, and only in apps you have "
       "enabled Velmarin for."},
      {"Clipboard awareness",
       "Lets whatever you last copied inform the suggestions — handy when you have copied something from "
       "another app to write about. Off unless you turn it on, and the clipboard is only ever read at the "
       "moment a suggestion is being written."}}},
    {"Performance",
     "speedometer",
     {{"Suggestion speed",
       "How long you have to pause before Velmarin works out a new suggestion. Balanced waits for a brief "
       "gap in your typing and is the right choice for most people. Immediate starts almost as soon as you "
       "press a key, which shows suggestions sooner but means your computer begins more work it may throw "
       "away as you carry on typing. Battery saver waits for a longer pause. Whichever you choose, a "
       "suggestion you are typing your way through stays on screen without being worked out again."},
      {"Stream suggestions word by word",
       "Shows the suggestion as it is being written, so the first words appear sooner. Turn it off if you "
       "would rather it appeared all at once."}}},
    {"Model",
     "cpu",
     {{"Recommended model",
       "Velmarin's measured Gemma 4 E2B base model is the default on every supported computer. It is about a "
       "3.5 GB download and is tuned for accurate, responsive completion."},
      {"Download and Delete", "Each model is a separate download. Delete removes one from your disk if you "
                              "want the space back — you can always fetch it again."},
      {"Models Folder", "Opens the folder they are stored in, so you can see what is taking up space."},
      {"Custom model",
       "For the curious: any compatible MLX-format model from Hugging Face can be used by pasting its "
       "repository id. The default base model uses style examples; instruction-tuned models — usually marked "
       "-it, -instruct or -chat — use written instructions and also enable grammar checking. Anything you "
       "download this way is covered by its own licence, which is yours to observe."}}},
    {"Snippets",
     "text.badge.plus",
     {{"Trigger and expansion",
       "A short trigger you type, and the longer text it stands for. “;addr” for your postal address, “;sig” "
       "for your sign-off. Type the trigger anywhere and the full text appears as a suggestion; Tab replaces "
       "the trigger with it."},
      {"Placeholders", "Three things fill themselves in: {date} becomes today's date, {time} the current "
                       "time, and {clipboard} whatever you last copied."}}},
    {"Advanced",
     "wrench.and.screwdriver",
     {{"How the model is asked", "Changes the way your text is put in front of the model, which changes what "
                                 "it suggests. Automatic is right unless you are experimenting."},
      {"Grammar checking",
       "Requires a compatible instruction-tuned custom model, so it is unavailable with Velmarin's default "
       "base model. Once available and switched on, it underlines mistakes as you type and fixes them with a "
       "keystroke. See “Advanced settings” further down this page."},
      {"Proofread with", "Which model checks your grammar. The default shares your autocomplete model, which "
                         "costs nothing extra; a separate, stronger one is a large download and a large "
                         "amount of memory for a small gain."}}}};

const std::vector<std::pair<std::string, std::string>> menuBullets{
    {"Velmarin Enabled",
     "Turn everything off everywhere without quitting — suggestions, grammar checking, snippets and spelling "
     "fixes alike. Useful when you want to concentrate, or you are sharing your screen."},
    {"Disable in this app", "Turn it off in just the app you are in — a code editor or a terminal, say — and "
                            "leave it on everywhere else."},
    {"Disable on this site",
     "In a browser, turn it off on the website you are on — your bank, an admin console — and leave the rest "
     "of the browser alone. One list shared by every browser, managed in Settings → Apps."},
    {"How you can tell",
     "A bar through the tray icon means Velmarin is switched off where you are: everywhere, in this app, on "
     "this site. Open the menu and its top line says which. A faded icon is a different thing — the model is "
     "still warming up or downloading, and it clears on its own."},
    {"Settings and Help", "This page, and everything above."},
    {"Open Accessibility Settings",
     "The same shortcut as the button in step 1, for when the permission needs revisiting."},
    {"Languages", "Shows which languages are in use, and takes you straight to the picker."},
    {"The lines at the bottom",
     "Status, not buttons: whether permission has been granted, whether the model is ready."},
    {"About Velmarin, and Quit",
     "The version you are running, the people whose work Velmarin is built on, and the way out."}};

const std::vector<std::pair<std::string, std::string>> troubleBullets{
    {"Check the permission",
     "If the menu says “⚠ Grant Accessibility permission”, that is the answer. See step 1 above."},
    {"Check the model is ready",
     "The menu says so. If it is still downloading, suggestions arrive when it finishes."},
    {"Give it a moment", "Suggestions appear when you pause, not while you are still typing."},
    {"Type at the end of a line", "The grey text is drawn over the app's own text, so Velmarin stays quiet "
                                  "when there is something after your cursor — it would cover up what you "
                                  "have already written. Move to the end of the line and it comes back."},
    {"Some boxes are deliberately skipped",
     "Password fields, for obvious reasons. Also address bars, search boxes and other small controls that "
     "already have a completion list of their own — two sets of suggestions fighting over the same Tab key "
     "helps nobody."},
    {"Addresses and paths pause suggestions",
     "Velmarin stays quiet while you are typing a web address, email address or file path, so it cannot "
     "repeat or rewrite part of one. Suggestions return on the space that ends it."},
    {"Check it isn't switched off here",
     "A bar through the tray icon says it is. Open the menu and the top line names the reason — the app, the "
     "website, or everywhere — and the row beneath it turns that off again. Remember a website rule covers "
     "everything under a domain, so a rule on example.com also quiets mail.example.com."},
    {"In a browser, start it so it shares pages",
     "Firefox works as it is. Chromium-based browsers (Chromium, Chrome, Edge, Brave, Vivaldi) and apps "
     "built on Electron share the text of their pages only when started with the option\n"
     // On a line of its own: a line break inside it (after one of its hyphens) would hide how it is typed.
     "--force-renderer-accessibility\n"
     "or with their accessibility switch on (chrome://accessibility). Add the option to the browser's "
     "launcher, then start it again."},
    {"Some apps don't share their text",
     "A few apps simply do not tell the desktop's accessibility service what is in their text boxes, and "
     "Velmarin has nothing to work from. There is no setting that fixes this. If an app you rely on is "
     "affected, do write in — it is worth knowing about."}};

const std::vector<HelpItem> advancedItems{
    {HelpItem::Kind::paragraph, "",
     "Settings → Advanced holds the settings you don't need to touch. Nothing there is on unless you turn it "
     "on, and Velmarin works without any of it. Each setting says what it costs, because some of them cost a "
     "great deal of memory."},
    {HelpItem::Kind::subheading, "", "How the model is asked"},
    {HelpItem::Kind::paragraph, "",
     "Velmarin writes suggestions by putting your text in front of a model, and there is more than one way "
     "to put it. Which way is used changes what comes back, so this setting lets you pick. Leave it on "
     "Automatic unless you are curious — Automatic chooses whichever way suits the model you have selected."},
    {HelpItem::Kind::bullet, "Conversation",
     "For an instruction-tuned model, Velmarin asks it to continue your text and the model replies with the "
     "continuation. It uses the mode that checkpoint was trained for, but a model trained to answer will "
     "sometimes answer: type a question and the suggestion can be a reply to it rather than the rest of it."},
    {HelpItem::Kind::bullet, "Continuation",
     "Your text is given to the model as the beginning of its own sentence, so it carries on writing instead "
     "of replying. This cures the answering problem and is noticeably better when you are part-way through a "
     "word. The trade is at the start of a new word, where it tends to offer a single word while "
     "Conversation offers a whole phrase. Worth trying if you often type questions."},
    {HelpItem::Kind::bullet, "Raw text",
     "Your text and nothing else — no written instructions at all. This is the automatic mode for Velmarin's "
     "default base model, and it also suits compatible custom base models whose names do not contain -it, "
     "-instruct or -chat. Instruction-tuned models can repeat themselves in loops here."},
    {HelpItem::Kind::note, "",
     "Changing this affects your next suggestion and nothing else. The model stays loaded, so there is "
     "nothing to download and nothing to wait for, and switching back is immediate."},
    {HelpItem::Kind::subheading, "", "Grammar checking"},
    {HelpItem::Kind::paragraph, "",
     "The default base model cannot proofread because it follows no written instructions, so this control is "
     "unavailable until you add and select a compatible instruction-tuned custom model. Once switched on, it "
     "underlines what it thinks are mistakes — red for spelling, blue for grammar. Pressing " +
         AppConfigStore::defaultGrammarFixNearestShortcut().displayString() +
         " fixes the one nearest your cursor and " + AppConfigStore::defaultGrammarFixAllShortcut().displayString() +
         " fixes them all; right-clicking an underline shows the suggestion too. Both "
     "shortcuts can be changed next to the setting."},
    {HelpItem::Kind::bullet, "How good it is",
     "Good at ordinary mistakes: agreement, tenses, articles, the your/you're family, common misspellings, "
     "missing apostrophes. It is not a professional editor. It can miss something — a comma splice will "
     "often go past it — and now and then it tidies a sentence that was already fine. Nothing is changed "
     "behind your back: you see each fix before it is applied, and you can ignore it."},
    {HelpItem::Kind::bullet, "It uses the model you already have",
     "Once an instruction-tuned autocomplete model is selected, proofreading runs on that same loaded model, "
     "so switching grammar on downloads nothing and uses no extra memory."},
    {HelpItem::Kind::bullet, "A separate model, if you want one",
     "“Proofread with” in the Advanced tab can load a second, stronger model just for grammar. It is a 6.6 "
     "GB download that then sits in memory — around 6.5 GB on top of everything Velmarin already uses — and "
     "each correction takes about twice as long. What it buys is small: over a test of 57 faulty sentences "
     "in English and Polish it caught three things the shared model did not. Worth it only if your computer "
     "has memory to spare and those three matter to you. On computers without the memory for two models, "
     "Velmarin shares the one model regardless of what is chosen here."},
    {HelpItem::Kind::bullet, "It cannot draw in every app",
     "Drawing an underline means asking the app where a word sits on screen. GTK and Qt apps and Firefox "
     "usually answer; some Electron or Chromium fields do not reliably. When Velmarin cannot locate a "
     "mistake, no underline or right-click fix appears. A shortcut may still apply the detected fix when the "
     "app lets Velmarin read and edit the text."},
    {HelpItem::Kind::bullet, "Spelling corrections are separate",
     "The orange spelling underlines and inline corrections controlled from General are not this. They come "
     "from the system's own spelling dictionaries, and they keep working with the default base model and "
     "whether grammar checking is on or off."}};

const std::vector<std::string> privacyParagraphs{
    "What you type stays on your computer. Suggestions are written here, on this computer, by a model stored "
    "on your own disk — there is no server involved and no account to sign in to. Once the model has been "
    "downloaded, suggestions carry on working with the internet switched off.",
    "One thing uses the network, and it never carries your writing: downloading a model when you choose one. "
    "Velmarin has no update check and no account. Anything Velmarin learns about your writing is stored on "
    "your computer. Review Data… lets you inspect every learned sentence, export a readable copy, delete one "
    "entry, or clear the active learned collection.",
    "Context awareness reads a little more than the text you are typing — the message you are replying to "
    "and the thread around it, or what you last copied — to make suggestions fit. This too happens entirely "
    "on your computer: the surrounding text is read from the window you are typing in, never from password "
    "fields, is used only to write the next suggestion, and is never stored or sent anywhere. Both parts of "
    "it are off until you turn them on.",
    "Website personalization is a separate browser-only opt-in. When enabled, Velmarin can prefer writing "
    "learned on the same website before falling back to browser and general writing. It immediately reduces "
    "the page address to a hostname and stores only that — never the page path, search, title, port or "
    "account. Hostnames stay on your computer and appear beside the learned sentence in Review Data… and "
    "exports.",
    "Switching suggestions off on a website is the other reason Velmarin would look at a page address, and "
    "it looks only while your list has something in it. It reads which site the browser is showing, reduced "
    "to a hostname the moment it is read — never a page path, search, title, port or account — to decide "
    "whether to stay quiet, and keeps only the hostnames you added yourself. Empty that list and it stops "
    "reading addresses altogether."};

} // namespace content

// Stand-ins for the group symbols.
QString groupGlyph(const std::string& symbol) {
    if (symbol == "gearshape") return QString::fromUtf8("\u2699");
    if (symbol == "square.grid.2x2") return QString::fromUtf8("\u25a6");
    if (symbol == "brain.head.profile") return QString::fromUtf8("\u2726");
    if (symbol == "speedometer") return QString::fromUtf8("\u26a1");
    if (symbol == "cpu") return QString::fromUtf8("\u25a3");
    if (symbol == "text.badge.plus") return QString::fromUtf8("\u271a");
    return QString::fromUtf8("\u2692");
}

QLabel* paragraph(const std::string& text) {
    return label(qs(text), TextStyle::callout);
}
QLabel* note(const std::string& text) {
    return label(qs(text), TextStyle::caption, Tone::secondary);
}

QWidget* bullet(const std::string& title, const std::string& description) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* mark = label(QString::fromUtf8("\u2022"), TextStyle::body, Tone::secondary, false);
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(qs(title), TextStyle::callout, Tone::primary, true, true));
    texts->addWidget(label(qs(description), TextStyle::callout, Tone::secondary));
    row->addLayout(texts, 1);
    return w;
}

QWidget* keyRow(const std::string& key, const std::string& description) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* column = new QWidget;
    column->setFixedWidth(96);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    auto* cap = label(qs(key), TextStyle::callout, Tone::primary, true, true);
    QColor fill = color(Tone::secondary);
    fill.setAlphaF(0.14);
    cap->setStyleSheet(
        QString("QLabel { background: %1; border-radius: 6px; padding: 4px 9px; }").arg(rgba(fill)));
    cap->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    columnLayout->addWidget(cap, 0, Qt::AlignLeft | Qt::AlignTop);
    columnLayout->addStretch(1);
    row->addWidget(column, 0, Qt::AlignTop);
    row->addWidget(label(qs(description), TextStyle::callout), 1, Qt::AlignTop);
    return w;
}

QWidget* actionButton(const QString& title, const QString& symbol, std::function<void()> action) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 2, 0, 0);
    auto* b = button(title);
    const int side = QFontMetrics(b->font()).height();
    b->setIcon(QIcon(drawnSymbol(symbol, side, color(Tone::primary))));
    b->setIconSize(QSize(side, side));
    b->setMinimumWidth(b->minimumWidth() + side + 4); // the icon and its gap beside the title
    QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] {
        if (action) action();
    });
    layout->addWidget(b);
    layout->addStretch(1);
    return holder;
}

QWidget* step(int number, const std::string& title, const std::vector<QWidget*>& items) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* badgeLabel = label(QString::number(number), TextStyle::callout, Tone::white, false, true);
    badgeLabel->setAlignment(Qt::AlignCenter);
    badgeLabel->setFixedSize(24, 24);
    badgeLabel->setStyleSheet(QString("QLabel { background: %1; color: white; border-radius: 12px; }")
                                  .arg(color(Tone::accent).name()));
    row->addWidget(badgeLabel, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    column->addWidget(label(qs(title), TextStyle::headline));
    for (QWidget* item : items)
        column->addWidget(item);
    row->addLayout(column, 1);
    return w;
}

QWidget* settingsGroup(const HelpSettingsGroup& group) {
    QFrame* box = filledBox(0.06, 8);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->addWidget(label(groupGlyph(group.symbol) + "  " + qs(group.title), TextStyle::headline));
    for (const auto& [title, description] : group.rows)
        column->addWidget(bullet(title, description));
    return box;
}

void section(QVBoxLayout* page, const std::string& title, int spacing, const std::vector<QWidget*>& items) {
    page->addSpacing(18);
    page->addWidget(divider());
    page->addSpacing(18);
    page->addWidget(label(qs(title), TextStyle::title2, Tone::primary, true, true));
    page->addSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(spacing);
    for (QWidget* item : items)
        column->addWidget(item);
    page->addLayout(column);
}

// A section that opens with a paragraph and lists titled bullets under it.
void bulletSection(QVBoxLayout* page, const std::string& title, int spacing, const std::string& intro,
                   const std::vector<std::pair<std::string, std::string>>& bullets) {
    std::vector<QWidget*> items{paragraph(intro)};
    for (const auto& [t, d] : bullets)
        items.push_back(bullet(t, d));
    section(page, title, spacing, items);
}

QPixmap helpIcon(int size) {
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) return icon.pixmap(size, size);
    return drawnAppMark(size, 1);
}

} // namespace

namespace HelpWindow {

std::function<void()> openSettings;
std::function<void()> openAccessibilitySettings;

QWidget* makeContent() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    // Header.
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(12);
    auto* icon = new QLabel;
    icon->setPixmap(helpIcon(56));
    icon->setFixedSize(56, 56);
    titleRow->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(label("Velmarin Help", TextStyle::title, Tone::primary, true, true));
    titles->addWidget(
        label("Autocomplete for everything you type on your computer.", TextStyle::callout, Tone::secondary));
    titleRow->addLayout(titles, 1);
    column->addLayout(titleRow);
    column->addSpacing(10);
    column->addWidget(paragraph("Velmarin watches the text you are typing and quietly suggests how the "
                                "sentence might carry on. The suggestion "
                                "appears as grey text right after your cursor, in whatever app you happen to "
                                "be in \u2014 your email, a message, "
                                "a document, a form on a website. Press Tab to take it, or simply keep "
                                "typing to ignore it. Your own text is "
                                "never changed unless you accept a suggestion."));
    column->addSpacing(10);
    column->addWidget(
        paragraph("Everything happens on your computer. The suggestions are produced here, on this "
                  "computer, and nothing you type is ever sent anywhere."));

    // 1. Getting started.
    std::vector<QWidget*> stepFour{paragraph(
        "Velmarin works out of the box, but Settings is where you tell it how long suggestions should be, "
        "which "
        "languages you use, and how you want it to sound. The default model learns a voice from example "
        "sentences; a "
        "compatible instruction-tuned custom model follows written guidance and can also check grammar.")};
    if (openSettings)
        stepFour.push_back(actionButton("Open Settings", QString::fromUtf8("\u2699"), [] {
            if (openSettings) openSettings();
        }));
    section(
        column, "Getting started", 14,
        {step(1, "Give Velmarin permission to read text",
              {paragraph(
                   "To suggest anything, Velmarin has to be able to see the text in the box you are typing "
                   "in. On Linux that goes through the desktop's accessibility service, which has to be "
                   "switched on. Open the settings below and turn on assistive technologies (accessibility). "
                   "This is the one step Velmarin cannot do for you, and nothing works until it is done."),
               actionButton("Open Accessibility Settings", handSymbol,
                            [] {
                                if (openAccessibilitySettings) openAccessibilitySettings();
                            }),
               note("The Velmarin menu shows \u201cAccessibility granted \u2713\u201d once it is sorted. If "
                    "you "
                    "switched it on while Velmarin was already running, give it a few seconds \u2014 it "
                    "notices on "
                    "its own, with no need to restart.")}),
         step(
             2, "Wait for the first download to finish",
             {paragraph(
                 "Velmarin writes its suggestions using a model that lives on your computer rather than on "
                 "the internet. During first-run setup Velmarin recommends its measured Gemma 4 E2B base "
                 "model and downloads it once you confirm \u2014 about 3.5 GB \u2014 so on a slow connection "
                 "the first download can take a while. The menu shows the progress and says \u201cModel: "
                 "ready \u2713\u201d when it is done. Advanced setup also lets you enter another compatible "
                 "Hugging Face model. You only wait for each model once; switching later downloads only "
                 "what is new.")}),
         step(3, "Type something and pause",
              {paragraph(
                  "Open any app you write in \u2014 a mail client, a text editor, a chat app, a browser "
                  "\u2014 and type a few words, then stop for a moment. Grey text should appear just after "
                  "your cursor. \u201cThanks for your help with\u201d is a good thing to try.")}),
         step(4, "Make it yours", stepFour)});

    // 2. Accepting a suggestion.
    std::vector<QWidget*> keys;
    for (const auto& [key, description] : content::keyRows)
        keys.push_back(keyRow(key, description));
    auto* closing =
        label("Clicking somewhere else, or switching to another app, also clears the suggestion. Nothing "
              "is ever inserted into your text unless you press Tab.",
              TextStyle::callout, Tone::secondary);
    closing->setContentsMargins(0, 2, 0, 0);
    keys.push_back(closing);
    section(column, "Accepting a suggestion", 10, keys);

    // 3. The four kinds.
    bulletSection(column, "The four kinds of suggestion", 12,
                  "Grey text after your cursor can be any of four things. All of them are "
                  "accepted with Tab.",
                  content::kindBullets);

    // 4. Settings.
    std::vector<QWidget*> groups;
    for (const auto& g : content::settingsGroups)
        groups.push_back(settingsGroup(g));
    section(column, "Settings", 16, groups);

    // 5. The tray icon.
    bulletSection(column, "The tray icon", 10,
                  "Velmarin has no window of its own \u2014 it lives in the system tray of your "
                  "desktop's panel, and that icon is where everything is.",
                  content::menuBullets);

    // 6. Troubleshooting.
    bulletSection(column, "If no suggestions appear", 10,
                  "Work down this list \u2014 it is roughly in order of likelihood.", content::troubleBullets);

    // 7. Advanced.
    std::vector<QWidget*> advanced;
    for (const auto& item : content::advancedItems) {
        switch (item.kind) {
        case HelpItem::Kind::paragraph:
            advanced.push_back(paragraph(item.text));
            break;
        case HelpItem::Kind::note:
            advanced.push_back(note(item.text));
            break;
        case HelpItem::Kind::subheading:
            advanced.push_back(label(qs(item.text), TextStyle::headline));
            break;
        case HelpItem::Kind::bullet:
            advanced.push_back(bullet(item.title, item.text));
            break;
        }
    }
    section(column, "Advanced settings", 12, advanced);

    // 8. Privacy.
    std::vector<QWidget*> privacy;
    for (const auto& p : content::privacyParagraphs)
        privacy.push_back(paragraph(p));
    section(column, "Your privacy", 10, privacy);

    // Footer.
    column->addSpacing(18);
    column->addWidget(divider());
    column->addSpacing(18);
    column->addWidget(label("Still stuck?", TextStyle::headline));
    column->addSpacing(8);
    column->addWidget(
        label("Questions, problems and suggestions are all welcome \u2014 there is a person at the other "
              "end.",
              TextStyle::callout, Tone::secondary));
    column->addSpacing(8);
    auto* links = contactLinks();
    links->addStretch(1);
    column->addLayout(links);
    column->addStretch(1);
    return page;
}

namespace {
QWidget*& slot() {
    static QWidget* window = nullptr;
    return window;
}

QWidget* make() {
    QWidget* window = makeWindow("Velmarin Help", QSize(620, 660), WindowButtons::all, true);
    window->setMinimumSize(520, 420);
    auto* scroll = new QScrollArea;
    scroll->setWidget(makeContent());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    widgets::markScrollThumb(scroll);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    return window;
}
} // namespace

void present() {
    if (!slot()) {
        slot() = make();
        centre(slot());
    }
    bringForward(slot());
}

QSize probeContentSize() {
    QWidget* window = make();
    const QSize size = window->size();
    delete window;
    return size;
}

bool snapshot(const std::filesystem::path& path) {
    Snapshot::ensureApplication();
    std::unique_ptr<QWidget> page(makeContent());
    return Snapshot::writePngFittingHeight(*page, 620, windowBackground(), path);
}

QWidget* existing() {
    return slot();
}

} // namespace HelpWindow
} // namespace corvel
