#include "Installer/Installer/NSAttributedString+SizeCalculations.h"

namespace NSAttributedString {

double heightForDrawingWithMaximumWidth(const platform::ui::TextLayout& text, double width) {
  return platform::ui::measureText(text, width).height;
}

}  // namespace NSAttributedString
