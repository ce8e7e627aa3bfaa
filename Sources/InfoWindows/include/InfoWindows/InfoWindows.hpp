// The About, Help and What's New windows (the legal-document windows are AppWindows'): each made on first
// use, centred once, hidden (not destroyed) when closed and brought to the front when asked for again; and
// their contents rendered to PNG at scale 2 for the developer modes. Main thread only.
#pragma once

#include "AppWindows/LegalDocumentView.hpp"
#include "Onboarding/LegalDocument.hpp"

#include <QSize>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QColor;
class QWidget;

namespace corvel {

namespace Snapshot {
// Makes sure a QApplication exists (a headless one on the offscreen platform when there is no
// display), for the developer modes that run before any app does.
void ensureApplication();
// Lays `content` out at `size` points, renders it at scale 2 over `background` and writes the
// PNG through a temporary file in the target's folder renamed over the target, so a symlink at
// the path is replaced, never followed. False when anything fails; prints nothing.
bool writePng(QWidget& content, QSize size, const QColor& background, const std::filesystem::path& path);
// Same, with the height the content needs at that width.
bool writePngFittingHeight(QWidget& content, int width, const QColor& background,
                           const std::filesystem::path& path, int* heightOut = nullptr);
} // namespace Snapshot

// The parsed document's text at its natural height, without a scroll area (for renderings).
QWidget* makeLegalDocumentContent(const LegalDocument& document, const std::string& missingMessage,
                                  const std::optional<std::string>& missingLink);

namespace WhatsNewWindow {
void present();
bool snapshot(const std::filesystem::path& path);
QWidget* existing();
} // namespace WhatsNewWindow

namespace AboutWindow {
void present();
bool snapshot(const std::filesystem::path& path);
bool snapshotDocument(const std::string& name, const std::filesystem::path& path);
QWidget* existing();
// "Version 1.2 (57)", or "Version 1.2" without a build.
std::string versionLine(const std::string& version, const std::optional<std::string>& build);
} // namespace AboutWindow

namespace HelpWindow {
// Opens the settings window; set once at launch. The page offers "Open Settings" only while set.
extern std::function<void()> openSettings;
// Opens the desktop's accessibility settings; set at launch.
extern std::function<void()> openAccessibilitySettings;
void present();
QSize probeContentSize();
bool snapshot(const std::filesystem::path& path);
QWidget* existing();
// The page column itself (no scrolling).
QWidget* makeContent();
} // namespace HelpWindow

} // namespace corvel
