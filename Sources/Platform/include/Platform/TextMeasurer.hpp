// Text measurement in screen units, matching what a Panel draws for the same text and font.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/FontResolver.hpp"

#include <string_view>

namespace corvel {

class TextMeasurer {
  public:
    virtual ~TextMeasurer() = default;
    // The text on one line: its advance width and the font's line height.
    virtual Size measure(std::string_view text, const Font& font) = 0;
    // The height the text takes when wrapped at word boundaries into lines `width` wide, the
    // first line starting `firstLineIndent` in, with `lineSpacing` added between lines.
    virtual double wrappedHeight(std::string_view text, const Font& font, double width,
                                 double firstLineIndent, double lineSpacing) = 0;
};

} // namespace corvel
