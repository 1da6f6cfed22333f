/*
 * Builds the chain of objects behind the update facade from one run's parameters, and converts
 * cache certificates from the keychain type to the trust type that the facade takes. The request
 * side (parameters, requester, handler) and the download side (CDN location and directories) are
 * made separately and meet in the last call.
 */
#include "bootstrap/RuxParameters.h"
#include "bootstrap/Timing.h"
#include "distribution/Rux.h"
#include "distribution/TARN3Handler.h"
#include "network/utilities/MacHttpClient.h"
#include "platform/trust/Certificate.h"

// The real facade, in a file of its own: only the program links it.

std::shared_ptr<OVNTARN3Protocol> TARN3Provider::makeTarn3Wrapper(
    const std::string& product, const std::string& platform,
    const platform::foundation::Value::Dictionary& subscriptions,
    const RuxParameters& ruxParameters) const {
  auto requestParameters = RuxRequestParameters::initWithProduct(product, platform, subscriptions,
                                                                 ruxParameters.fixedToken, false);
  auto tarn3Handler = TARN3Handler::initWithCdnUrl(
      ruxParameters.cdnLocation, platform, ruxParameters.directories.repoDirectory,
      ruxParameters.directories.cidDirectory, ruxParameters.directories.certDirectory);
  // Takes seconds as a double, so 60000 ms becomes 60.0; set before the requester is made.
  utilities::MacHttpClient::setRequestTimeoutForProcess(
      std::chrono::duration<double>(bootstrapTiming().requestTimeout).count());
  auto requester = RuxRequester::initWithRuxUrl(ruxParameters.ruxLocation, ruxParameters.useHttps);
  auto ruxHandler = RuxHandler::initWithRequestParameters(*requestParameters, requester);
  return OVNTARN3::initWithRuxHandler(ruxHandler, tarn3Handler);
}

void TARN3Provider::setCurrentUpdateCacheCerts(
    const std::vector<std::shared_ptr<platform::keychain::Certificate>>& certificates) const {
  std::vector<platform::trust::Certificate> converted;
  for (const auto& certificate : certificates) {
    if (!certificate) continue;
    auto c = platform::trust::certificateFromDER(certificate->der());
    // Null entries and those whose DER gives no certificate are left out, so the converted set may
    // be shorter than the input, or empty.
    if (c) converted.push_back(std::move(c));
  }
  OVNTARN3::setCurrentUpdateCacheCerts(std::move(converted));
}
