#pragma once

// The height a text needs when laid out at a given width, used to size the accessory views of
// alerts.

#include "platform/foundation/AttributedString.h"
#include "platform/ui/Canvas.h"

namespace NSAttributedString {

// The height of the text wrapped at `width`, with no padding at the line ends (an unbounded
// height, so every line counts).
double heightForDrawingWithMaximumWidth(const platform::ui::TextLayout& text, double width);
// The same for runs of text in one font.
double heightForDrawingWithMaximumWidth(const platform::foundation::AttributedString& text,
                                        const platform::ui::Font& font, double width);

}  // namespace NSAttributedString
