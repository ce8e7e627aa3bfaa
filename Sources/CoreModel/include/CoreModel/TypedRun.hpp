// The text just before the caret on its line, and the box the field reports around its glyphs:
// they tell the size and the line the field draws its text at, whatever font size it reports.
#pragma once

#include "CoreModel/Geometry.hpp"

#include <string>

namespace corvel {

struct TypedRun {
    std::string text;
    Rect box;
    bool operator==(const TypedRun&) const = default;
};

} // namespace corvel
