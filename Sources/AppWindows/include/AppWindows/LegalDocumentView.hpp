// A legal document (agreement, acknowledgments, change log) as a scrolling, selectable text view,
// and the one window per document that the information windows open and reuse.
#pragma once

#include "Onboarding/LegalDocument.hpp"

#include <QSize>
#include <QString>
#include <QTextBrowser>

#include <optional>
#include <string>

class QWidget;

namespace corvel {

// The document as rich text: every block's text escaped, never interpreted as markup. A missing
// document shows the message (and the link, labelled with its host and path) and no blocks.
QString legalDocumentHtml(const LegalDocument& document, const std::string& missingMessage,
                          const std::optional<std::string>& missingLink);

class LegalDocumentView final : public QTextBrowser {
  public:
    LegalDocumentView(const LegalDocument& document, const std::string& missingMessage,
                      const std::optional<std::string>& missingLink, QWidget* parent = nullptr);
};

namespace LegalDocumentWindow {
inline constexpr const char* missingMessage = "This document isn't bundled in this build.";
// Shows the window of a resource ("EULA", "ACKNOWLEDGMENTS", "CHANGELOG"), creating it on first
// use; later calls bring the same window back unchanged (its content and title as first made).
void show(const std::string& resource, const std::string& title);
// The window kept for a resource, if one was made (tests, diagnostics).
QWidget* existing(const std::string& resource);
// The size of a window built as show() would build it, without keeping it.
QSize probeContentSize(const std::string& resource);
} // namespace LegalDocumentWindow

} // namespace corvel
