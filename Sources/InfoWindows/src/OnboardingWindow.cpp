// The setup window's root view and its pages: welcome, model, preferences, permission,
// preparation and completion, and the screen for a machine the program can't run on. Pages keep
// no state: each redraw builds the page again from the view model.
#include "InfoWindows/OnboardingWindow.hpp"

#include "InfoWindows/InfoWindows.hpp"
#include "ModelManager/ModelCacheManager.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Style.hpp"
#include "Support/Log.hpp"
#include "Support/Percent.hpp"
#include "WindowSupport.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>

namespace corvel::OnboardingWindow {

using namespace infoui;

namespace {

// --- Small pieces ----------------------------------------------------------------------------

// A folder as the user would type it: the home folder written as "~".
std::string displayedPath(const std::filesystem::path& folder) {
    const std::string path = folder.lexically_normal().string();
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string prefix = std::filesystem::path(home).lexically_normal().string();
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/')
            return "~" + path.substr(prefix.size());
    }
    return path;
}

QVBoxLayout* column(QWidget* parent, int spacing) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

void header(QVBoxLayout* page, const QString& title, const QString& subtitle, TextStyle subtitleStyle,
            const QString& icon = {}) {
    auto* box = new QVBoxLayout;
    box->setSpacing(6);
    box->addWidget(
        label(icon.isEmpty() ? title : icon + " " + title, TextStyle::largeTitle, Tone::primary, true, true));
    if (!subtitle.isEmpty()) box->addWidget(label(subtitle, subtitleStyle, Tone::secondary));
    page->addLayout(box);
}

// The bottom row: the leaving action at the left, the forward action (Return) at the right.
// The page's main action: the keyboard focus starts on it, so that Space on a new page moves on
// rather than pressing whatever button happens to come first (on the welcome page, Quit).
const char* const forwardButtonName = "forwardAction";
// What the focus starts on while the forward action can't be pressed yet: the control the page
// waits on (the button that opens the accessibility settings, the custom model's field). A page
// without one leaves the focus on no control at all, never on one that goes back or quits.
const char* const waitingControlName = "waitingControl";

QPushButton* bottomRow(QVBoxLayout* page, const QString& back, std::function<void()> onBack,
                       const QString& forward, std::function<void()> onForward, bool forwardEnabled = true) {
    page->addStretch(1);
    auto* row = new QHBoxLayout;
    if (!back.isEmpty()) {
        auto* b = button(back);
        QObject::connect(b, &QPushButton::clicked, b, [onBack] { onBack(); });
        row->addWidget(b);
    }
    row->addStretch(1);
    auto* f = prominentButton(forward);
    f->setObjectName(forwardButtonName);
    f->setEnabled(forwardEnabled);
    QObject::connect(f, &QPushButton::clicked, f, [onForward] { onForward(); });
    // Return (and Enter) press the forward action while it is enabled, wherever the focus is.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), f);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, f, [f] {
            if (f->isEnabled() && f->isVisible()) f->click();
        });
    }
    row->addWidget(f);
    page->addLayout(row);
    return f;
}

QWidget* iconLine(const QString& icon, Tone iconTone, const QString& text, TextStyle style, Tone tone) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* mark = glyph(icon, style, iconTone);
    mark->setFixedWidth(font(style).pixelSize() + 8);
    row->addWidget(mark, 0, Qt::AlignTop);
    row->addWidget(label(text, style, tone), 1);
    return w;
}

// A whole-area clickable frame.
class ClickFrame : public QFrame {
  public:
    std::function<void()> onClick;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) {
            auto action = onClick;
            QTimer::singleShot(0, this, [action] { action(); });
        }
        QFrame::mouseReleaseEvent(event);
    }
};

ClickFrame* selectableCard(bool selected, std::function<void()> onClick) {
    auto* f = new ClickFrame;
    f->onClick = std::move(onClick);
    f->setObjectName("card");
    QColor border = selected ? color(Tone::accent) : color(Tone::secondary);
    if (!selected) border.setAlphaF(0.3);
    f->setStyleSheet(QString("QFrame#card { border: %1px solid %2; border-radius: 10px; }")
                         .arg(selected ? 2 : 1)
                         .arg(rgba(border)));
    f->setCursor(Qt::PointingHandCursor);
    return f;
}

// The texts on a card are part of its surface: a click on one selects the card. Only links keep
// their own clicks. Called once the card holds all its labels.
void passLabelClicksToCard(QWidget* card) {
    for (QLabel* l : card->findChildren<QLabel*>())
        if (!l->openExternalLinks()) l->setTextInteractionFlags(Qt::NoTextInteraction);
}

QLabel* selectionMark(bool selected) {
    return glyph(selected ? QString::fromUtf8("\u25c9") : QString::fromUtf8("\u25cb"), TextStyle::title3,
                 selected ? Tone::accent : Tone::secondary);
}

QFrame* groupBox() {
    QFrame* box = filledBox(0.06, 8);
    return box;
}

QWidget* toggle(bool on, const QString& title, const QString& description, std::function<void(bool)> set,
                const QString& badgeText = {}) {
    auto* box = groupBox();
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(label(title, TextStyle::headline, Tone::primary, false));
    if (!badgeText.isEmpty()) titleRow->addWidget(badge(badgeText));
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    texts->addWidget(label(description, TextStyle::callout, Tone::secondary));
    row->addLayout(texts, 1);
    auto* check = new QCheckBox;
    check->setChecked(on);
    check->setAccessibleName(title);
    QObject::connect(check, &QCheckBox::toggled, check, [set](bool value) { set(value); });
    row->addWidget(check, 0, Qt::AlignTop);
    return box;
}

// --- Pages --------------------------------------------------------------------------------------

void welcomePage(QVBoxLayout* page, OnboardingViewModel& vm) {
    page->setSpacing(20);
    header(page, "Welcome to Velmarin", "Text suggestions, generated privately on your computer.",
           TextStyle::title3);
    auto* bullets = new QVBoxLayout;
    bullets->setContentsMargins(0, 4, 0, 4);
    bullets->setSpacing(12);
    bullets->addWidget(iconLine(QString::fromUtf8("\u2336"), Tone::accent,
                                "Velmarin suggests text in apps across your desktop.", TextStyle::body,
                                Tone::primary));
    bullets->addWidget(iconLine(QString::fromUtf8("\u2328"), Tone::accent,
                                "Suggestions are generated locally, after a one-time model download.",
                                TextStyle::body, Tone::primary));
    bullets->addWidget(
        iconLine(handSymbol, Tone::accent,
                 "Velmarin needs the desktop's accessibility service to read the active text field and "
                 "insert accepted text.",
                 TextStyle::body, Tone::primary));
    page->addLayout(bullets);
    auto* weak = &vm;
    bottomRow(
        page, "Quit", [weak] { weak->quit(); }, "Continue", [weak] { weak->continueFromWelcome(); });
}

QString tradeOff(CatalogModel::Tier tier) {
    return tier == CatalogModel::Tier::large ? "best quality, uses more memory" : "faster, lighter on memory";
}

QWidget* modelRow(OnboardingViewModel& vm, const std::string& id) {
    const auto model = ModelCatalog::model(id);
    const bool selected = !vm.usingCustomModel() && vm.selectedModelId() == id;
    OnboardingViewModel* p = &vm;
    auto* card = selectableCard(selected, [p, id] { p->selectModel(id); });
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    auto* mark = selectionMark(selected);
    mark->setContentsMargins(0, 2, 0, 0);
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(6);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(8);
    nameLine->addWidget(label(qs(model ? model->displayName : id), TextStyle::headline), 1);
    if (vm.isRecommended(id))
        nameLine->addWidget(badge("Recommended for this computer"), 0, Qt::AlignVCenter);
    lines->addLayout(nameLine);
    if (const auto size = vm.sizeLine(id); size && model)
        lines->addWidget(label(QString("%1 \u00b7 %2").arg(qs(*size), tradeOff(model->tier)), TextStyle::callout,
                               Tone::secondary));
    auto* facts = new QHBoxLayout;
    facts->setSpacing(12);
    if (model) {
        if (model->licenseURL)
            facts->addWidget(link(qs(model->license), qs(*model->licenseURL), TextStyle::caption));
        else
            facts->addWidget(label(qs(model->license), TextStyle::caption, Tone::secondary, false));
    }
    if (const auto free = vm.profile().availableDiskGB()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f GB free", *free);
        facts->addWidget(label(text, TextStyle::caption, Tone::secondary, false));
    }
    facts->addStretch(1);
    lines->addLayout(facts);
    if (const auto warning = vm.warning(id))
        lines->addWidget(iconLine(QString::fromUtf8("\u26a0"), Tone::orange, qs(*warning), TextStyle::caption,
                                  Tone::orange));
    row->addLayout(lines, 1);
    passLabelClicksToCard(card);
    return card;
}

QWidget* customCard(OnboardingViewModel& vm, QLineEdit** fieldOut) {
    const bool selected = vm.usingCustomModel();
    OnboardingViewModel* p = &vm;
    auto* card = selectableCard(selected, [p] { p->useCustomModel(); });
    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(selectionMark(selected), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(label("Use a custom model", TextStyle::headline));
    texts->addWidget(
        label("Advanced \u2014 download any compatible model from Hugging Face by its repo id. Base models "
              "run in continuation mode; instruction-tuned ones (\u2026-it) also enable written style and "
              "grammar.",
              TextStyle::callout, Tone::secondary));
    top->addLayout(texts, 1);
    outer->addLayout(top);
    if (selected) {
        auto* field = new QLineEdit(qs(vm.customModelText()));
        field->setObjectName(waitingControlName);
        field->setPlaceholderText("owner/model-name");
        field->setAccessibleName("Custom model repo id");
        QObject::connect(field, &QLineEdit::textEdited, field,
                         [p](const QString& text) { p->setCustomModelText(text.toStdString()); });
        outer->addWidget(field);
        QLabel* hint;
        if (vm.customModelText().empty())
            hint = label("Enter a Hugging Face repo id, for example owner/model-name.", TextStyle::caption,
                         Tone::secondary);
        else if (vm.customModelIdIsValid())
            hint = label("You're responsible for complying with the model's licence.", TextStyle::caption,
                         Tone::secondary);
        else
            hint = label("That doesn't look like a repo id yet \u2014 it should be owner/model-name.",
                         TextStyle::caption, Tone::orange);
        outer->addWidget(hint);
        *fieldOut = field;
    }
    passLabelClicksToCard(card);
    return card;
}

void modelPage(QVBoxLayout* page, OnboardingViewModel& vm, QLineEdit** customField) {
    page->setSpacing(18);
    header(page, "Choose a model", qs(vm.recommendation().reason), TextStyle::title3);
    auto* options = new QVBoxLayout;
    options->setSpacing(12);
    for (const auto& id : vm.offeredModelIds())
        options->addWidget(modelRow(vm, id));
    options->addWidget(customCard(vm, customField));
    page->addLayout(options);
    OnboardingViewModel* p = &vm;
    bottomRow(
        page, "Back", [p] { p->backToWelcome(); }, qs(vm.modelPageAction()), [p] { p->downloadAndContinue(); },
        vm.canDownloadSelectedModel());
}

void preferencesPage(QVBoxLayout* page, OnboardingViewModel& vm) {
    page->setSpacing(12);
    page->addWidget(label("A couple of choices", TextStyle::largeTitle, Tone::primary, true, true));
    OnboardingViewModel* p = &vm;
    page->addWidget(
        toggle(vm.personalizationChoice(), "Personalize suggestions",
               "Velmarin learns from sentences you complete. The learned data stays on your computer, and "
               "you can clear it in Settings.",
               [p](bool on) { p->setPersonalizationChoice(on); }));
    page->addWidget(
        toggle(vm.surroundingContextChoice(), "Use on-screen context",
               "Let Velmarin read the message you\u2019re replying to and the thread around it, so "
               "suggestions fit the conversation. It reads only the window you\u2019re typing in, never "
               "password fields, and nothing leaves your computer. You can change this in Settings.",
               [p](bool on) { p->setSurroundingContextChoice(on); }));
    page->addWidget(toggle(
        vm.launchAtLoginChoice(), "Launch Velmarin at login",
        "Velmarin runs in the system tray and is ready when you are.",
        [p](bool on) { p->setLaunchAtLoginChoice(on); }, "Recommended"));
    page->addWidget(iconLine(QString::fromUtf8("\u25ce"), Tone::secondary,
                             "Writing languages: " + qs(vm.languageSummary()), TextStyle::callout,
                             Tone::secondary));
    page->addWidget(
        label("Detected from your system's languages. Streaming, word completion, and spelling are on by "
              "default \u2014 all adjustable in Settings.",
              TextStyle::caption, Tone::secondary));
    bottomRow(
        page, "Back", [p] { p->backToModel(); }, "Continue", [p] { p->continueFromPreferences(); });
}

QWidget* downloadNote(const OnboardingViewModel& vm) {
    const OnboardingViewModel::Phase& phase = vm.phase();
    using Kind = OnboardingViewModel::Phase::Kind;
    switch (phase.kind) {
    case Kind::idle:
        return nullptr;
    case Kind::downloading: {
        auto* w = new QWidget;
        auto* c = column(w, 4);
        c->addWidget(label(qs("Downloading model \u2014 " + percentText(phase.fraction)), TextStyle::caption,
                           Tone::secondary, false));
        auto* bar = new QProgressBar;
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(phase.fraction * 1000));
        bar->setTextVisible(false);
        bar->setFixedSize(240, 6);
        c->addWidget(bar, 0, Qt::AlignLeft);
        return w;
    }
    case Kind::failed:
        return iconLine(QString::fromUtf8("\u26a0"), Tone::orange,
                        "Model download had a problem \u2014 you can retry on the next screen",
                        TextStyle::caption, Tone::orange);
    case Kind::ready:
        return iconLine(QString::fromUtf8("\u2714"), Tone::green,
                        vm.foundOnDisk() ? "Found on this computer" : "Model downloaded", TextStyle::caption,
                        Tone::green);
    }
    return nullptr;
}

void permissionPage(QVBoxLayout* page, OnboardingViewModel& vm) {
    page->setSpacing(14);
    header(
        page, "Enable Accessibility",
        "Velmarin needs the desktop's accessibility service to read the field you're typing in and insert a "
        "suggestion when you press Tab. It never reads password or secure fields, and only inserts text when "
        "you "
        "press Tab.",
        TextStyle::callout);
    OnboardingViewModel* p = &vm;
    auto* status = new QHBoxLayout;
    status->setContentsMargins(0, 2, 0, 0);
    status->setSpacing(8);
    if (vm.accessibilityGranted()) {
        status->addWidget(glyph(QString::fromUtf8("\u2714"), TextStyle::headline, Tone::green));
        status->addWidget(label("Accessibility enabled", TextStyle::headline, Tone::primary, false));
    } else {
        status->addWidget(busyIndicator(18), 0, Qt::AlignVCenter);
        status->addWidget(label(QString::fromUtf8("Waiting for permission\u2026"), TextStyle::headline,
                                Tone::secondary, false));
    }
    status->addStretch(1);
    page->addLayout(status);
    if (!vm.accessibilityGranted()) {
        auto* row = new QHBoxLayout;
        auto* open = prominentButton("Open Accessibility Settings", false);
        open->setObjectName(waitingControlName);
        QObject::connect(open, &QPushButton::clicked, open, [p] { p->openAccessibilitySettings(); });
        row->addWidget(open);
        row->addStretch(1);
        page->addLayout(row);
        page->addWidget(
            label("Turn on assistive technologies in your desktop's accessibility settings. Apps that were "
                  "already open may need to be started again before Velmarin can read them.",
                  TextStyle::caption, Tone::secondary));
    }
    if (QWidget* note = downloadNote(vm)) page->addWidget(note);
    bottomRow(
        page, "Back", [p] { p->backToPreferences(); }, "Continue", [p] { p->continueFromPermission(); },
        vm.canContinueFromPermission());
}

enum class Readiness { waiting, progress, done, failed };

QWidget* readinessRow(const QString& title, Readiness state, const QString& detail, double fraction = 0) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    QLabel* icon = nullptr;
    switch (state) {
    case Readiness::waiting:
        icon = glyph(QString::fromUtf8("\u25cc"), TextStyle::title3, Tone::secondary);
        break;
    case Readiness::progress:
        icon = glyph(QString::fromUtf8("\u2b07"), TextStyle::title3, Tone::accent);
        break;
    case Readiness::done:
        icon = glyph(QString::fromUtf8("\u2714"), TextStyle::title3, Tone::green);
        break;
    case Readiness::failed:
        icon = glyph(QString::fromUtf8("\u26a0"), TextStyle::title3, Tone::orange);
        break;
    }
    icon->setFixedWidth(22);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    lines->addWidget(label(title, TextStyle::headline));
    lines->addWidget(label(detail, TextStyle::callout, Tone::secondary));
    if (state == Readiness::progress) {
        auto* bar = new QProgressBar;
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(fraction * 1000));
        bar->setTextVisible(false);
        bar->setFixedSize(260, 6);
        lines->addWidget(bar, 0, Qt::AlignLeft);
    }
    row->addLayout(lines, 1);
    return w;
}

void preparationPage(QVBoxLayout* page, OnboardingViewModel& vm) {
    page->setSpacing(16);
    header(page, "Preparing Velmarin", "Velmarin runs from the system tray once these are ready.",
           TextStyle::callout);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(12);
    rows->addWidget(readinessRow("Accessibility permission",
                                 vm.accessibilityGranted() ? Readiness::done : Readiness::waiting,
                                 vm.accessibilityGranted() ? "Granted" : "Not yet granted"));
    const auto model = ModelCatalog::model(vm.selectedModelId());
    const QString title =
        QString::fromUtf8("Model \u2014 ") + qs(model ? model->displayName : vm.selectedModelId());
    const auto& phase = vm.phase();
    using Kind = OnboardingViewModel::Phase::Kind;
    switch (phase.kind) {
    case Kind::idle:
        rows->addWidget(readinessRow(title, Readiness::waiting, QString::fromUtf8("Waiting\u2026")));
        break;
    case Kind::downloading:
        rows->addWidget(readinessRow(title, Readiness::progress,
                                     qs("Downloading " + percentText(phase.fraction)), phase.fraction));
        break;
    case Kind::ready:
        rows->addWidget(
            readinessRow(title, Readiness::done, vm.foundOnDisk() ? "Found on this computer" : "Downloaded"));
        break;
    case Kind::failed: {
        // A retry that fails again says so, so the new failure is told from the old one.
        QString detail = qs(phase.message);
        if (vm.downloadAttempts() > 1 && vm.lastFailureAt())
            detail += QString("\n\nAttempt %1 failed at %2.")
                          .arg(vm.downloadAttempts())
                          .arg(QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(
                                                                 vm.lastFailureAt()->time_since_epoch())
                                                                 .count())
                                   .toString("HH:mm:ss"));
        rows->addWidget(readinessRow(title, Readiness::failed, detail));
        break;
    }
    }
    page->addLayout(rows);
    OnboardingViewModel* p = &vm;
    if (phase.kind == Kind::failed) {
        auto* buttons = new QHBoxLayout;
        auto* other = button("Choose another model");
        QObject::connect(other, &QPushButton::clicked, other, [p] { p->changeModel(); });
        auto* retry = button("Retry download");
        QObject::connect(retry, &QPushButton::clicked, retry, [p] { p->retryDownload(); });
        buttons->addWidget(other);
        buttons->addWidget(retry);
        buttons->addStretch(1);
        page->addLayout(buttons);
    }
    bottomRow(
        page, "Quit", [p] { p->quit(); }, "Continue", [p] { p->continueToCompletion(); }, vm.canFinish());
}

void completionPage(QVBoxLayout* page, OnboardingViewModel& vm) {
    page->setSpacing(16);
    header(page, "You're all set", "Velmarin is ready and lives in your system tray.", TextStyle::title3,
           QString::fromUtf8("\u2714"));
    auto* box = groupBox();
    auto* tips = new QVBoxLayout(box);
    tips->setContentsMargins(12, 10, 12, 10);
    tips->setSpacing(10);
    tips->addWidget(label("When a grey suggestion appears:", TextStyle::headline));
    QColor fill = color(Tone::secondary);
    fill.setAlphaF(0.15);
    for (const auto& [key, text] :
         {std::pair{"Tab", "accepts the next word"}, std::pair{"Esc", "cancels the suggestion"},
          std::pair{"Keep typing", "ignores it"}}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* cap = label(key, TextStyle::callout, Tone::primary, false, true);
        QFont mono = cap->font();
        mono.setFamily("monospace");
        mono.setStyleHint(QFont::Monospace);
        cap->setFont(mono);
        cap->setStyleSheet(
            QString("QLabel { background: %1; border-radius: 6px; padding: 3px 8px; }").arg(rgba(fill)));
        row->addWidget(cap);
        row->addWidget(label(text, TextStyle::callout, Tone::secondary, false));
        row->addStretch(1);
        tips->addLayout(row);
    }
    page->addWidget(box);
    page->addWidget(
        label("Your first suggestion appears as you type in another app. Change any of this later in "
              "Settings, from the tray icon.",
              TextStyle::callout, Tone::secondary));
    OnboardingViewModel* p = &vm;
    bottomRow(page, {}, {}, "Finish setup", [p] { p->finishSetup(); });
}

void unsupportedPage(QVBoxLayout* page, const QString& title, const QString& message,
                     std::function<void()> onQuit) {
    page->setSpacing(20);
    page->addWidget(
        label(QString::fromUtf8("\u2716 ") + title, TextStyle::largeTitle, Tone::primary, true, true));
    page->addWidget(label(message, TextStyle::title3, Tone::secondary));
    bottomRow(page, {}, {}, "Quit", std::move(onQuit));
}

// --- The root view ------------------------------------------------------------------------------

class OnboardingView final : public QWidget {
  public:
    explicit OnboardingView(std::shared_ptr<OnboardingViewModel> vm) : vm_(std::move(vm)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(28, 28, 28, 28);
        layout->setSpacing(0);
        setMinimumSize(460 + 56, 420 + 56);
        QPalette p = palette();
        p.setColor(QPalette::Window, windowBackground());
        setPalette(p);
        setAutoFillBackground(true);
        QPointer<OnboardingView> self(this);
        vm_->setOnChange([self] {
            if (self) self->scheduleRebuild();
        });
        rebuild();
    }
    ~OnboardingView() override { vm_->setOnChange(nullptr); }

    // Builds the page now (the snapshot needs it at once).
    void rebuild() {
        pending_ = false;
        lastRebuild_.start();
        int cursor = -1;
        if (customField_ && customField_->hasFocus()) cursor = customField_->cursorPosition();
        customField_ = nullptr;
        const QString focused = focusedControl();
        if (page_) {
            page_->hide();
            page_->deleteLater();
        }
        page_ = new QWidget(this);
        auto* pageLayout = column(page_, 12);
        const auto& c = vm_->compatibility();
        auto quit = [vm = vm_.get()] { vm->quit(); };
        if (c.kind == SystemCompatibility::Kind::unsupportedArchitecture) {
            unsupportedPage(
                pageLayout, "Velmarin needs a 64-bit processor",
                "Velmarin runs its language model on 64-bit x86 or 64-bit Arm processors. This "
                "computer's processor is neither, so Velmarin can't run on it.",
                quit);
        } else if (c.kind == SystemCompatibility::Kind::unsupportedOS) {
            unsupportedPage(pageLayout, "Velmarin needs a newer Linux kernel",
                            "Velmarin needs Linux " + QString::number(c.minimumMajorVersion) + " or later. " +
                                "Update your system, then open Velmarin again.",
                            quit);
        } else {
            switch (vm_->step()) {
            case OnboardingStep::welcome:
                welcomePage(pageLayout, *vm_);
                break;
            case OnboardingStep::model:
                modelPage(pageLayout, *vm_, &customField_);
                break;
            case OnboardingStep::behaviour:
            case OnboardingStep::preferences:
                preferencesPage(pageLayout, *vm_);
                break;
            case OnboardingStep::permission:
                permissionPage(pageLayout, *vm_);
                break;
            case OnboardingStep::preparation:
                preparationPage(pageLayout, *vm_);
                break;
            case OnboardingStep::completion:
                completionPage(pageLayout, *vm_);
                break;
            }
        }
        layout()->addWidget(page_);
        page_->show();
        const bool newStep = !shownStep_ || *shownStep_ != vm_->step();
        if (customField_ && cursor >= 0) {
            customField_->setFocus();
            customField_->setCursorPosition(std::min<int>(cursor, customField_->text().size()));
        } else {
            placeFocus(newStep ? QString() : focused);
        }
        if (newStep) {
            shownStep_ = vm_->step();
            pageShown();
        }
    }

    // Draws a pending change now (renderings).
    void flush() {
        if (pending_) rebuild();
    }

  protected:
    // Put into a window (the setup window is filled after its view is made): the move takes away
    // the focus the page placed, and the window would give it to its first button (Quit) instead.
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::ParentChange && page_) placeFocus(focusedControl());
        return handled;
    }

  private:
    // Redraws are coalesced, at most one per interval (download progress arrives often), and
    // wait while a mouse button is held so a page is never replaced under a click.
    void scheduleRebuild() {
        if (pending_) return;
        pending_ = true;
        const qint64 since = lastRebuild_.isValid() ? lastRebuild_.elapsed() : minimumRebuildInterval;
        armRebuild(static_cast<int>(std::max<qint64>(0, minimumRebuildInterval - since)));
    }
    void armRebuild(int milliseconds) {
        QPointer<OnboardingView> self(this);
        QTimer::singleShot(milliseconds, this, [self] {
            if (!self || !self->pending_) return;
            if (QApplication::mouseButtons() != Qt::NoButton) {
                self->armRebuild(30);
                return;
            }
            self->rebuild();
        });
    }
    static constexpr qint64 minimumRebuildInterval = 100;

    // The page's controls that take the keyboard focus, each under a name made of its kind, its
    // title and its place among those of the same kind and title: a redraw makes the controls
    // again, and the focus returns only to the same control, not to whatever now stands where it
    // was (granting the permission takes away the button before Back).
    QList<std::pair<QString, QWidget*>> focusableControls() const {
        QList<std::pair<QString, QWidget*>> controls;
        if (!page_) return controls;
        QHash<QString, int> seen;
        for (QWidget* w : page_->findChildren<QWidget*>()) {
            if (!(w->focusPolicy() & Qt::TabFocus)) continue;
            QString title = w->accessibleName();
            if (auto* b = qobject_cast<QAbstractButton*>(w); b && title.isEmpty()) title = b->text();
            if (auto* l = qobject_cast<QLabel*>(w); l && title.isEmpty()) title = l->text();
            const QString kind = QString::fromLatin1(w->metaObject()->className()) + '\n' + title;
            controls.append({kind + '\n' + QString::number(seen[kind]++), w});
        }
        return controls;
    }
    QString focusedControl() const {
        QWidget* focus = window()->focusWidget();
        if (!focus || !page_ || !page_->isAncestorOf(focus)) return {};
        for (const auto& [name, w] : focusableControls())
            if (w == focus) return name;
        return {};
    }
    // A redraw keeps the focus on the control that had it; otherwise it goes to the page's main
    // action or, while that is disabled, to the control the page waits on, or to the view itself
    // (Space then presses nothing; Tab goes on to the first control).
    void placeFocus(const QString& previous) {
        if (!previous.isEmpty())
            for (const auto& [name, w] : focusableControls())
                if (name == previous && w->isEnabled()) {
                    w->setFocus(Qt::OtherFocusReason);
                    return;
                }
        for (const char* name : {forwardButtonName, waitingControlName})
            if (auto* w = page_->findChild<QWidget*>(name); w && w->isEnabled()) {
                w->setFocus(Qt::OtherFocusReason);
                return;
            }
        setFocus(Qt::OtherFocusReason);
    }

    // What a page does each time it comes on screen.
    void pageShown() {
        if (vm_->compatibility().kind != SystemCompatibility::Kind::supported) return;
        std::weak_ptr<OnboardingViewModel> weak = vm_;
        const OnboardingStep step = vm_->step();
        QTimer::singleShot(0, this, [weak, step] {
            auto vm = weak.lock();
            if (!vm) return;
            switch (step) {
            case OnboardingStep::behaviour:
            case OnboardingStep::preferences:
                vm->ensureDownloadRunning();
                break;
            case OnboardingStep::permission:
            case OnboardingStep::preparation:
                vm->startAccessibilityPolling();
                vm->ensureDownloadRunning();
                break;
            case OnboardingStep::completion:
                vm->startAccessibilityPolling();
                break;
            default:
                break;
            }
        });
    }

    std::shared_ptr<OnboardingViewModel> vm_;
    QWidget* page_ = nullptr;
    QLineEdit* customField_ = nullptr;
    std::optional<OnboardingStep> shownStep_;
    bool pending_ = false;
    QElapsedTimer lastRebuild_;
};

struct Open {
    QWidget* window = nullptr;
};

// The setup window is closed only by finishing (or quitting): a close request from the window
// manager (a spontaneous event) is refused, since a hidden setup would leave the program doing
// nothing. The application's own quit closes windows with non-spontaneous events and passes.
class RefuseClose final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && event->spontaneous()) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};
// A rerun's window closes like any other: the app is told, and the window goes with its view model.
class CloseEndsRerun final : public QObject {
  public:
    CloseEndsRerun(QObject* parent, std::function<void()> closed) : QObject(parent), closed_(std::move(closed)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            auto closed = closed_;
            // After the event: the window is taken down by its own close.
            QMetaObject::invokeMethod(
                this,
                [closed] {
                    OnboardingWindow::close();
                    if (closed) closed();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> closed_;
};

Open& current() {
    static Open open;
    return open;
}

} // namespace

QWidget* makeView(std::shared_ptr<OnboardingViewModel> viewModel) {
    return new OnboardingView(std::move(viewModel));
}

OnboardingViewModel::Callbacks callbacks(const OnboardingLaunch& l,
                                         const std::filesystem::path& modelsDirectory) {
    OnboardingViewModel::Callbacks c = l.callbacks;
    c.availableDiskBytes = [modelsDirectory] {
        return LiveSystemProfileProvider::availableBytes(modelsDirectory);
    };
    c.localCopy = [modelsDirectory](const std::string& id) {
        const ModelCacheManager models(modelsDirectory);
        OnboardingViewModel::LocalCopy copy;
        copy.complete = models.installedRevision(id).has_value();
        if (auto folder = models.placementFolder(id)) {
            copy.placementFolder = displayedPath(*folder) + "/";
            std::error_code ec;
            if (!copy.complete && std::filesystem::is_directory(*folder, ec) && !std::filesystem::is_empty(*folder, ec) && !ec)
                copy.missing = ModelCacheManager::missingFiles(*folder);
        }
        return copy;
    };
    return c;
}

OnboardingViewModel::DownloadModel registryDownload(ModelDownloadRegistry& registry) {
    return [&registry](const std::string& id, std::function<void(double)> progress,
                       std::function<void(OnboardingViewModel::DownloadOutcome)> done) {
        struct Watch {
            ModelDownloadRegistry::Subscription subscription;
            bool ended = false;
            bool stopRequested = false;
        };
        auto watch = std::make_shared<Watch>();
        using Phase = ModelDownloadRegistry::Status::Phase;
        watch->subscription = registry.observe(
            [watch, id, progress, done](const std::string& which, const ModelDownloadRegistry::Status& status) {
                if (which != id || watch->ended) return;
                if (status.phase == Phase::downloading) {
                    progress(status.fraction);
                    return;
                }
                watch->ended = true;
                OnboardingViewModel::DownloadOutcome outcome;
                if (status.phase == Phase::failed) {
                    outcome.error = status.error.value_or("The model couldn't be downloaded.");
                } else if (status.phase == Phase::cancelled) {
                    // Stopped by someone else (the settings window): a failure the user can retry,
                    // never a download that seems to run forever.
                    outcome.cancelled = watch->stopRequested;
                    if (!watch->stopRequested) outcome.error = "The download was stopped.";
                }
                done(std::move(outcome));
                watch->subscription = {};
            });
        if (!registry.start(id) && !watch->ended) {
            // Someone else (the runner, the settings window) is already fetching this model:
            // follow that download; its current figure comes with its next report.
            if (const auto status = registry.status(id); status && status->phase == Phase::downloading)
                progress(status->fraction);
        }
        return std::function<void()>([&registry, id, watch] {
            watch->stopRequested = true;
            registry.cancel(id);
        });
    };
}

std::shared_ptr<OnboardingViewModel> makeViewModel(const OnboardingLaunch& launch, MainQueue& queue,
                                                   const std::filesystem::path& modelsDirectory,
                                                   ModelDownloadRegistry& registry) {
    const SystemProfile profile = LiveSystemProfileProvider(modelsDirectory).currentProfile();
    const SystemCompatibility compatibility = CompatibilityPolicy{}.evaluate(profile);
    const ModelRecommendation recommendation = ModelRecommendationPolicy{12, 24, 3}.recommend(profile);
    OnboardingViewModel::Initial initial;
    initial.startingStep = launch.startingStep;
    initial.selectedModelId = launch.initialSelectedModelId;
    initial.preset = launch.initialPreset;
    initial.personalization = launch.initialPersonalization;
    initial.launchAtLogin = launch.initialLaunchAtLogin;
    initial.surroundingContext = launch.initialSurroundingContext;
    auto c = callbacks(launch, modelsDirectory);
    c.downloadModel = registryDownload(registry);
    return OnboardingViewModel::create(queue, profile, compatibility, recommendation, initial, std::move(c));
}

void present(const OnboardingLaunch& launch, MainQueue& queue, const std::filesystem::path& modelsDirectory,
             ModelDownloadRegistry& registry) {
    if (!current().window) {
        auto vm = makeViewModel(launch, queue, modelsDirectory, registry);
        // A first run is closed only by finishing (or quitting); a rerun like any window.
        QWidget* window = makeWindow("Welcome to Velmarin", QSize(contentWidth, contentHeight),
                                     launch.isRerun ? WindowButtons::closeOnly : WindowButtons::none, false);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(makeView(vm));
        if (launch.isRerun)
            window->installEventFilter(new CloseEndsRerun(window, launch.closedWithoutFinishing));
        else
            window->installEventFilter(new RefuseClose(window));
        centre(window);
        current().window = window;
        clog("onboarding: window opened");
    }
    bringForward(current().window);
}

void close() {
    QWidget* window = current().window;
    current().window = nullptr;
    if (!window) return;
    window->hide();
    window->deleteLater(); // takes the view and its view model with it
}

QWidget* existing() {
    return current().window;
}

bool snapshot(std::shared_ptr<OnboardingViewModel> viewModel, const std::filesystem::path& path) {
    Snapshot::ensureApplication();
    auto* view = new OnboardingView(std::move(viewModel));
    std::unique_ptr<QWidget> holder(view);
    // What the page does when shown (polling, the download) runs first, so the image shows its
    // outcome.
    QApplication::processEvents();
    view->flush();
    return Snapshot::writePng(*view, QSize(contentWidth, contentHeight), windowBackground(), path);
}

} // namespace corvel::OnboardingWindow
