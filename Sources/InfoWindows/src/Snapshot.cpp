// Rendering a widget tree off screen to a PNG file.
#include "InfoWindows/InfoWindows.hpp"

#include "Support/Files.hpp"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace corvel::Snapshot {

void ensureApplication() {
    if (QApplication::instance()) return;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "velmarin";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    QApplication::setApplicationName("Velmarin");
}

namespace {

void layOut(QWidget& w, QSize size) {
    w.setAttribute(Qt::WA_DontShowOnScreen, true);
    w.resize(size);
    w.show();
    if (w.layout()) w.layout()->activate();
    QApplication::processEvents();
    w.resize(size);
    if (w.layout()) w.layout()->activate();
    QApplication::processEvents();
}

bool write(QWidget& w, QSize size, const QColor& background, const std::filesystem::path& path) {
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return false;
    image.setDevicePixelRatio(2.0);
    image.fill(background);
    {
        QPainter painter(&image);
        w.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    w.hide();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty()) return false;
    try {
        writeOutputFile(path, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    } catch (const std::exception& e) {
        // The mode's own failure line follows; this one says why.
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    return true;
}

} // namespace

bool writePng(QWidget& content, QSize size, const QColor& background, const std::filesystem::path& path) {
    if (path.empty() || size.isEmpty()) return false;
    content.setAutoFillBackground(true);
    QPalette p = content.palette();
    p.setColor(QPalette::Window, background);
    content.setPalette(p);
    layOut(content, size);
    return write(content, size, background, path);
}

bool writePngFittingHeight(QWidget& content, int width, const QColor& background,
                           const std::filesystem::path& path, int* heightOut) {
    if (path.empty() || width <= 0) return false;
    content.setAutoFillBackground(true);
    QPalette p = content.palette();
    p.setColor(QPalette::Window, background);
    content.setPalette(p);
    layOut(content, QSize(width, 400));
    int height = content.layout() && content.layout()->hasHeightForWidth()
                     ? content.layout()->totalHeightForWidth(width)
                     : content.heightForWidth(width);
    if (height <= 0) height = content.sizeHint().height();
    height = std::max(height, content.minimumSizeHint().height());
    // Images are bounded: a hostile document cannot ask for a gigantic bitmap.
    height = std::clamp(height, 1, 16000);
    layOut(content, QSize(width, height));
    if (heightOut) *heightOut = height;
    return write(content, QSize(width, height), background, path);
}

} // namespace corvel::Snapshot
