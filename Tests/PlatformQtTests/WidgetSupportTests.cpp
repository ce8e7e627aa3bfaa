// The window helpers shared by every window: alerts that carry their title in their body and read
// as lines rather than a narrow column, on the offscreen platform.
#include "PlatformQt/WidgetSupport.hpp"

#include "OffscreenApplication.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace corvel;

namespace {

QLabel* shownLabel(QMessageBox& box, const QString& startingWith) {
    for (QLabel* l : box.findChildren<QLabel*>())
        if (l->isVisible() && l->text().startsWith(startingWith)) return l;
    return nullptr;
}

// The lines a shown label takes.
int lines(const QLabel& label) {
    return label.height() / label.fontMetrics().lineSpacing();
}

const QString accessibilityOn = "Accessibility is on: Velmarin can read the text field you type in. Apps started "
                                "before it was switched on may need a restart.";

} // namespace

TEST(AlertTexts, TitleInBoldInTheBodyAndTwoSentencesInAFewLines) {
    corvel::testing::offscreenApplication();
    // How the message box lays out a title and two sentences on its own: a narrow column.
    {
        QMessageBox plain;
        plain.setText("Accessibility");
        plain.setInformativeText(accessibilityOn);
        plain.show();
        QApplication::processEvents();
        QLabel* body = shownLabel(plain, "Accessibility is on");
        ASSERT_NE(body, nullptr);
        EXPECT_GE(lines(*body), 4) << "the fault this helper mends is gone from Qt: the check below says less";
    }
    QMessageBox box;
    widgets::setAlertTexts(box, "Accessibility", accessibilityOn);
    box.show();
    QApplication::processEvents();
    EXPECT_EQ(box.windowTitle(), "Accessibility");
    QLabel* title = nullptr;
    for (QLabel* l : box.findChildren<QLabel*>())
        if (l->isVisible() && l->text() == "Accessibility") title = l;
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->font().bold());
    QLabel* body = shownLabel(box, "Accessibility is on");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->textFormat(), Qt::PlainText);
    EXPECT_LE(lines(*body), 3) << body->width() << " wide";
    if (const char* keep = std::getenv("VELMARIN_SNAPSHOT_DIR"); keep && *keep)
        box.grab().save(QString::fromStdString((std::filesystem::path(keep) / "alert-accessibility.png").string()));

    // Outside text is shown as it is, never as markup.
    QMessageBox hostile;
    widgets::setAlertTexts(hostile, "<b>Title</b>", "<i>message</i> & more");
    hostile.show();
    QApplication::processEvents();
    EXPECT_NE(shownLabel(hostile, "<b>Title</b>"), nullptr);
    EXPECT_NE(shownLabel(hostile, "<i>message</i> & more"), nullptr);
    for (QLabel* l : hostile.findChildren<QLabel*>()) {
        if (l->isVisible() && !l->text().isEmpty()) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText);
        }
    }
}

// A matter that comes up again while its notice is open changes that notice: one window, with the
// latest texts, and a new one only once the user closed it.
TEST(AlertTexts, ANoticeShownAgainIsUpdatedInPlaceNotStacked) {
    corvel::testing::offscreenApplication();
    auto openNotices = [] {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) out.push_back(box);
        return out;
    };
    QPointer<QMessageBox> shown;
    for (const char* message : {"1 key was not typed.", "3 keys were not typed.", "4 keys were not typed."})
        widgets::showNotice(shown, "Keys not typed", message);
    QApplication::processEvents();
    ASSERT_EQ(openNotices().size(), 1u) << "a notice shown again opened another window";
    ASSERT_TRUE(shown);
    EXPECT_NE(shownLabel(*shown, "4 keys were not typed."), nullptr) << "the notice kept its old text";
    EXPECT_EQ(shownLabel(*shown, "3 keys"), nullptr);
    EXPECT_TRUE(shown->testAttribute(Qt::WA_ShowWithoutActivating)) << "the notice takes the keyboard";

    shown->close(); // the user closes it: it is gone, and the next one is a window of its own
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(shown) << "a closed notice was kept";
    widgets::showNotice(shown, "Keys not typed", "2 keys were not typed.");
    QApplication::processEvents();
    ASSERT_EQ(openNotices().size(), 1u);
    EXPECT_NE(shownLabel(*shown, "2 keys were not typed."), nullptr);
    shown->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
