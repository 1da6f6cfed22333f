// Formats that must not compile. The file is compiled once; each case is a function of its own
// ("FORMAT_CASE(n)  // expect: ..."), the compiler's diagnostics are sorted to the case whose lines
// they name, and each case must stop with the reason it names; case 0 must build. Every case
// needs a call of its own: the compiler may report a constant evaluation it has already refused
// once only.
#include <string>

#include "platform/log/Log.h"

struct NoDescription {};

#define FORMAT_CASE(n)                                                                            \
  void formatCase##n([[maybe_unused]] const platform::log::Log& log, [[maybe_unused]] int number, \
                     [[maybe_unused]] long wide, [[maybe_unused]] std::string text)

FORMAT_CASE(0) {  // expect: success
  log.info("%d %ld %{public}@ %s %f %%", number, wide, text, text, 1.0);
}
FORMAT_CASE(1) {  // expect: formatArgumentDoesNotMatchItsConversion
  log.info("%@", number);
}
FORMAT_CASE(2) {  // expect: formatArgumentDoesNotMatchItsConversion
  log.info("%d", text);
}
FORMAT_CASE(3) {  // expect: formatIntegerArgumentIsWiderThanItsConversion
  log.info("%d", wide);
}
FORMAT_CASE(4) {  // expect: formatHasMoreConversionsThanArguments
  log.error("%d %d", number);
}
FORMAT_CASE(5) {  // expect: formatHasMoreArgumentsThanConversions
  log.error("%d", number, number);
}
FORMAT_CASE(6) {  // expect: formatHasAnUnknownPrivacyMark
  log.log("%{secret}@", text);
}
FORMAT_CASE(7) {  // expect: formatHasAnUnsupportedConversion
  log.log("%n", number);
}
FORMAT_CASE(8) {  // expect: constant expression
  std::string outside = text;
  log.log(outside, number);  // outside text can never be the format
}
FORMAT_CASE(9) {  // expect: formatArgumentDoesNotMatchItsConversion
  log.log("%{public}@", NoDescription{});
}
