// Formats that must not compile. Each case is built on its own (-DCASE=n, one CTest test per
// case) and must stop with the reason it names; case 0 must build.
#include <string>

#include "platform/log/Log.h"

struct NoDescription {};

void cases([[maybe_unused]] const platform::log::Log& log, [[maybe_unused]] int number,
           [[maybe_unused]] long wide, [[maybe_unused]] std::string text) {
#if CASE == 0  // expect: success
  log.info("%d %ld %{public}@ %s %f %%", number, wide, text, text, 1.0);
#elif CASE == 1  // expect: formatArgumentDoesNotMatchItsConversion
  log.info("%@", number);
#elif CASE == 2  // expect: formatArgumentDoesNotMatchItsConversion
  log.info("%d", text);
#elif CASE == 3  // expect: formatIntegerArgumentIsWiderThanItsConversion
  log.info("%d", wide);
#elif CASE == 4  // expect: formatHasMoreConversionsThanArguments
  log.error("%d %d", number);
#elif CASE == 5  // expect: formatHasMoreArgumentsThanConversions
  log.error("%d", number, number);
#elif CASE == 6  // expect: formatHasAnUnknownPrivacyMark
  log.log("%{secret}@", text);
#elif CASE == 7  // expect: formatHasAnUnsupportedConversion
  log.log("%n", number);
#elif CASE == 8  // expect: constant expression
  std::string outside = text;
  log.log(outside, number);  // outside text can never be the format
#elif CASE == 9  // expect: formatArgumentDoesNotMatchItsConversion
  log.log("%{public}@", NoDescription{});
#endif
}
