/*
 * Measures how tall a text becomes when wrapped to a width; attributed runs are first turned into
 * markup and put into a left-aligned black layout in one font, then measured like a ready layout.
 */
#include "Installer/Installer/NSAttributedString+SizeCalculations.h"

#include "platform/ui/Controls.h"

namespace NSAttributedString {

double heightForDrawingWithMaximumWidth(const platform::ui::TextLayout& text, double width) {
  return platform::ui::measureText(text, width).height;
}

double heightForDrawingWithMaximumWidth(const platform::foundation::AttributedString& text,
                                        const platform::ui::Font& font, double width) {
  return heightForDrawingWithMaximumWidth(
      platform::ui::TextLayout{platform::ui::markupFromAttributedString(text), font,
                               platform::ui::Color::black(), platform::ui::TextLayout::Align::Left},
      width);
}

}  // namespace NSAttributedString
