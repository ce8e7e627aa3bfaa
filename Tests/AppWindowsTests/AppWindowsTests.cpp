// The agreement window and the legal-document windows, built offscreen.
#include "AppWindows/AgreementWindow.hpp"
#include "AppWindows/LegalDocumentView.hpp"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <memory>

using namespace corvel;

namespace {

class Windows : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("CORVEL_RESOURCES_DIR", VELMARIN_APP_RESOURCES_DIR, 1);
        static int argc = 1;
        static char name[] = "AppWindowsTests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    static inline QApplication* app = nullptr;
};

} // namespace

TEST_F(Windows, DocumentTextIsShownAsTextNeverAsMarkup) {
    const auto doc = LegalDocument{LegalBlock::parse("<b>Terms</b>\n===\n\u2022 a & b <script>\nplain"), false};
    const QString html = legalDocumentHtml(doc, "missing", std::nullopt);
    EXPECT_TRUE(html.contains("&lt;b&gt;Terms&lt;/b&gt;"));
    EXPECT_TRUE(html.contains("a &amp; b &lt;script&gt;"));
    EXPECT_FALSE(html.contains("<script>"));
    EXPECT_FALSE(html.contains("missing"));
    LegalDocumentView view(doc, "missing", std::nullopt);
    EXPECT_TRUE(view.toPlainText().contains("<b>Terms</b>"));
    EXPECT_TRUE(view.toPlainText().contains("plain"));
}

TEST_F(Windows, AMissingDocumentShowsTheMessageAndTheLinkWithoutItsScheme) {
    const QString html = legalDocumentHtml(LegalDocument{{}, true}, "Not here.", std::string("https://example.org/terms.html"));
    EXPECT_TRUE(html.contains("Not here."));
    EXPECT_TRUE(html.contains(">example.org/terms.html</a>"));
    EXPECT_TRUE(html.contains("href=\"https://example.org/terms.html\""));
}

TEST_F(Windows, OneWindowPerResourceKeptAndReused) {
    EXPECT_EQ(LegalDocumentWindow::existing("EULA"), nullptr);
    LegalDocumentWindow::show("EULA", "Agreement");
    QWidget* first = LegalDocumentWindow::existing("EULA");
    ASSERT_NE(first, nullptr);
    first->close();
    LegalDocumentWindow::show("EULA", "Another title");
    EXPECT_EQ(LegalDocumentWindow::existing("EULA"), first);
    EXPECT_EQ(first->windowTitle(), "Agreement");
    EXPECT_TRUE(first->isVisible());
    auto* view = dynamic_cast<QTextBrowser*>(first);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->toPlainText().contains("Velmarin End-User Agreement"));

    LegalDocumentWindow::show("../EULA", "Outside");
    auto* refused = dynamic_cast<QTextBrowser*>(LegalDocumentWindow::existing("../EULA"));
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->toPlainText().contains(LegalDocumentWindow::missingMessage));

    EXPECT_EQ(LegalDocumentWindow::probeContentSize("CHANGELOG"), QSize(640, 640));
    EXPECT_EQ(LegalDocumentWindow::existing("CHANGELOG"), nullptr);
}

TEST_F(Windows, DocumentWindowsOpenInTheMiddleOfTheScreen) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QPoint middle = screen->availableGeometry().center();
    for (const std::string resource : {"ACKNOWLEDGMENTS", "NOT-BUNDLED"}) {
        LegalDocumentWindow::show(resource, "Document");
        QWidget* window = LegalDocumentWindow::existing(resource);
        ASSERT_NE(window, nullptr);
        const QPoint offset = window->geometry().center() - middle;
        EXPECT_LE(offset.manhattanLength(), 2) << resource << " centred at " << offset.x() << "," << offset.y();
        window->close();
    }
}

TEST_F(Windows, AgreementWindowHasItsTextsAndButtons) {
    std::unique_ptr<QDialog> dialog(AgreementWindow::make());
    EXPECT_EQ(dialog->windowTitle(), "Velmarin License Agreement");
    EXPECT_EQ(dialog->size(), QSize(640, 620));
    QStringList labels;
    for (auto* label : dialog->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("Before you start"));
    EXPECT_TRUE(labels.contains("Please read and accept the agreement below."));
    EXPECT_TRUE(labels.contains("Version 2026-08-18"));
    QPushButton *agree = nullptr, *quit = nullptr;
    for (auto* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "Agree") agree = b;
        if (b->text() == "Quit") quit = b;
    }
    ASSERT_TRUE(agree && quit);
    EXPECT_TRUE(agree->isDefault());
    auto* text = dialog->findChild<QTextBrowser*>();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->toPlainText().contains("Velmarin End-User Agreement"));
    quit->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    std::unique_ptr<QDialog> again(AgreementWindow::make());
    for (auto* b : again->findChildren<QPushButton*>())
        if (b->text() == "Agree") b->click();
    EXPECT_EQ(again->result(), QDialog::Accepted);
}

TEST_F(Windows, AgreeIsUnavailableWhenTheAgreementTextIsMissing) {
    const auto empty = std::filesystem::temp_directory_path() / ("no-eula-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    setenv("CORVEL_RESOURCES_DIR", empty.c_str(), 1);
    std::unique_ptr<QDialog> dialog(AgreementWindow::make());
    setenv("CORVEL_RESOURCES_DIR", VELMARIN_APP_RESOURCES_DIR, 1);
    std::filesystem::remove_all(empty);
    QPushButton* agree = nullptr;
    for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->text() == "Agree") agree = b;
    ASSERT_NE(agree, nullptr);
    EXPECT_FALSE(agree->isEnabled());
    agree->click();
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    // With Agree off, the text says what can be done instead of asking to read it "before continuing".
    auto* text = dialog->findChild<QTextBrowser*>();
    ASSERT_NE(text, nullptr);
    const QString shown = text->toPlainText();
    EXPECT_FALSE(shown.contains("before continuing")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Reinstall Velmarin")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Quit")) << shown.toStdString();
}
