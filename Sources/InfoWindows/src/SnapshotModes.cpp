// The window-rendering, legal-print and agreement-reset developer modes.
#include "InfoWindows/SnapshotModes.hpp"

#include "InfoWindows/InfoWindows.hpp"
#include "Onboarding/EULAAcceptance.hpp"
#include "Onboarding/LegalDocument.hpp"
#include "SuggestionUI/SquiggleUnderline.hpp"
#include "Support/Defaults.hpp"
#include "Support/Files.hpp"

#include <cstdio>

#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace corvel::SnapshotModes {

namespace {

std::string kindName(LegalBlock::Kind kind) {
    switch (kind) {
    case LegalBlock::Kind::title:
        return "title";
    case LegalBlock::Kind::heading:
        return "heading";
    case LegalBlock::Kind::paragraph:
        return "paragraph";
    case LegalBlock::Kind::bullet:
        return "bullet";
    }
    return "paragraph";
}

// A document name goes into output lines: keep control characters out of them.
std::string printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

void sizeLine(QSize size, std::ostream& out) {
    out << "window content size: " << size.width() << "\u00d7" << size.height() << "\n";
}

} // namespace

int resetEula(Defaults& defaults, std::ostream& out) {
    EULAAcceptance record;
    record.defaults = &defaults;
    record.reset();
    if (auto problem = defaults.saveProblem()) {
        out << "The agreement record could not be cleared on disk (" << *problem
            << "). Free some disk space or make the settings folder writable, then try again.\n";
        return 1;
    }
    out << "EULA acceptance cleared \u2014 the agreement will be shown on next launch.\n";
    return 0;
}

int aboutSnapshot(const std::filesystem::path& path, std::ostream& out) {
    if (AboutWindow::snapshot(path)) {
        out << "wrote " << path.string() << "\n";
        return 0;
    }
    out << "failed to render the About window\n";
    return 1;
}

int whatsNewSnapshot(const std::filesystem::path& path, std::ostream& out) {
    if (WhatsNewWindow::snapshot(path)) {
        out << "wrote " << path.string() << "\n";
        return 0;
    }
    out << "failed to render the What's New window\n";
    return 1;
}

int helpSnapshot(const std::filesystem::path& path, std::ostream& out) {
    Snapshot::ensureApplication();
    sizeLine(HelpWindow::probeContentSize(), out);
    if (HelpWindow::snapshot(path)) {
        out << "wrote " << path.string() << "\n";
        return 0;
    }
    out << "failed to render the Help window\n";
    return 1;
}

int legalSnapshot(const std::string& document, const std::filesystem::path& path, std::ostream& out) {
    Snapshot::ensureApplication();
    sizeLine(LegalDocumentWindow::probeContentSize(document), out);
    if (AboutWindow::snapshotDocument(document, path)) {
        out << "wrote " << path.string() << "\n";
        return 0;
    }
    out << "failed to render " << printable(document) << "\n";
    return 1;
}

int printLegal(const std::string& document, std::ostream& out) {
    const LegalDocument doc = LegalDocument::bundled(document);
    if (doc.isMissing) {
        const std::string name = printable(document);
        out << name << ".txt is not bundled \u2014 " << (Resources::directory() / (name + ".txt")).string()
            << " is missing.\n";
        return 1;
    }
    out << "version: " << EULAAcceptance::currentVersion << "   blocks: " << doc.blocks.size() << "\n";
    for (const auto& block : doc.blocks)
        out << kindName(block.kind) << ": " << block.text << "\n";
    return 0;
}

int squiggleDemo(const std::filesystem::path& path, std::ostream& out) {
    Snapshot::ensureApplication();
    QImage image(480, 90, QImage::Format_ARGB32);
    if (image.isNull()) {
        out << "failed to render the underline demo\n";
        return 1;
    }
    image.fill(Qt::white);
    QFont font;
    font.setPixelSize(24);
    const QString sentence = "She go to teh store yestrday";
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(font);
        painter.setPen(Qt::black);
        const QFontMetricsF metrics(font);
        // The sentence's baseline sits 34 pixels above the bottom edge.
        const double baseline = 90 - 34;
        painter.drawText(QPointF(20, baseline), sentence);
        const struct {
            const char* word;
            QColor colour;
        } marks[] = {
            {"go", QColor(0, 122, 255)}, {"teh", QColor(255, 59, 48)}, {"yestrday", QColor(255, 59, 48)}};
        for (const auto& m : marks) {
            const int at = sentence.indexOf(m.word);
            const double x = 20 + metrics.horizontalAdvance(sentence.left(at));
            const double width = metrics.horizontalAdvance(QString(m.word));
            // The word's box in top-left coordinates: its bottom on the baseline.
            const Rect box{x, baseline - 24, width, 24};
            const Stroke stroke = SquiggleUnderline::path(box, 1.4, 4, 1.4);
            if (stroke.points.size() < 2) continue;
            QPainterPath zigzag(QPointF(stroke.points[0].x, stroke.points[0].y));
            for (size_t i = 1; i < stroke.points.size(); ++i)
                zigzag.lineTo(stroke.points[i].x, stroke.points[i].y);
            painter.setPen(QPen(m.colour, stroke.width));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(zigzag);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    bool ok = image.save(&buffer, "PNG") && !bytes.isEmpty();
    if (ok) {
        try {
            writeOutputFile(path, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ok = false;
        }
    }
    if (!ok) {
        out << "failed to render the underline demo\n";
        return 1;
    }
    out << "wrote " << path.string() << "\n";
    return 0;
}

} // namespace corvel::SnapshotModes
