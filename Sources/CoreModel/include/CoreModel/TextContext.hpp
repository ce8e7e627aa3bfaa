// Snapshot of the focused text field of another app at one moment. Immutable; the text before
// and after the caret is computed once, at construction, on a character boundary.
#pragma once

#include "CoreModel/FieldKind.hpp"
#include "CoreModel/Geometry.hpp"
#include "CoreModel/TypedRun.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvel {

class TextContext {
public:
  TextContext(std::string fullText, int64_t cursorOffset, std::optional<Rect> caretRect,
              std::optional<std::string> appBundleID, std::optional<std::string> websiteHost, bool isSecure,
              bool isEditable, std::optional<double> fontSize, std::optional<std::string> fontName,
              bool caretIsKnown, bool caretFromMarker, std::optional<Rect> fieldFrame, FieldKind fieldKind,
              std::optional<bool> isInsideWebContent, std::optional<double> textLeft = std::nullopt,
              bool centredOrRightAligned = false,
              std::optional<TypedRun> typedRun = std::nullopt);

  const std::string& fullText() const { return fullText_; }
  // Caret position in UTF-16 code units, stored as read (it may lie beyond the text).
  int64_t cursorOffset() const { return cursorOffset_; }
  const std::optional<Rect>& caretRect() const { return caretRect_; }
  const std::optional<std::string>& appBundleID() const { return appBundleID_; }
  const std::optional<std::string>& websiteHost() const { return websiteHost_; }
  bool isSecure() const { return isSecure_; }
  bool isEditable() const { return isEditable_; }
  const std::optional<double>& fontSize() const { return fontSize_; }
  const std::optional<std::string>& fontName() const { return fontName_; }
  bool caretIsKnown() const { return caretIsKnown_; }
  bool caretFromMarker() const { return caretFromMarker_; }
  const std::optional<Rect>& fieldFrame() const { return fieldFrame_; }
  FieldKind fieldKind() const { return fieldKind_; }
  const std::string& prefix() const { return prefix_; }
  const std::optional<bool>& isInsideWebContent() const { return isInsideWebContent_; }
  const std::string& suffix() const { return suffix_; }
  // Where the text of the caret's line starts on the screen (a wrapped line starts there too),
  // when the field shows it.
  const std::optional<double>& textLeft() const { return textLeft_; }
  // The caret's paragraph is centred or aligned right: its lines do not start at the field's left.
  bool centredOrRightAligned() const { return centredOrRightAligned_; }
  const std::optional<TypedRun>& typedRun() const { return typedRun_; }

  // Canonical host of a page address ("http"/"https" only), or nothing.
  static std::optional<std::string> normalizedWebsiteHost(std::string_view address);

  // Field-by-field; strings compare under Unicode canonical equivalence.
  bool operator==(const TextContext& other) const;

private:
    std::string fullText_;
    int64_t cursorOffset_;
    std::optional<Rect> caretRect_;
    std::optional<std::string> appBundleID_;
    std::optional<std::string> websiteHost_;
    bool isSecure_;
    bool isEditable_;
    std::optional<double> fontSize_;
    std::optional<std::string> fontName_;
    bool caretIsKnown_;
    bool caretFromMarker_;
    std::optional<Rect> fieldFrame_;
    FieldKind fieldKind_;
    std::string prefix_;
    std::optional<bool> isInsideWebContent_;
    std::string suffix_;
    std::optional<double> textLeft_;
    bool centredOrRightAligned_;
    std::optional<TypedRun> typedRun_;
};

} // namespace corvel
