#pragma once

// Errors of the URL-session layer: the platform's URL error codes in NSURLErrorDomain, and the
// one table that maps transfer failures onto them.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace platform::net {

inline constexpr const char* NSErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";
// The domain of the transfer library's own codes, carried as the underlying error.
inline constexpr const char* kTransferErrorDomain = "com.orvane.platform.net.transfer";

enum URLErrorCode : std::int64_t {
  NSURLErrorUnknown = -1,
  NSURLErrorCancelled = -999,
  NSURLErrorBadURL = -1000,
  NSURLErrorTimedOut = -1001,
  NSURLErrorUnsupportedURL = -1002,
  NSURLErrorCannotFindHost = -1003,
  NSURLErrorCannotConnectToHost = -1004,
  NSURLErrorNetworkConnectionLost = -1005,
  NSURLErrorHTTPTooManyRedirects = -1007,
  NSURLErrorResourceUnavailable = -1008,
  NSURLErrorBadServerResponse = -1011,
  NSURLErrorUserCancelledAuthentication = -1012,
  NSURLErrorUserAuthenticationRequired = -1013,
  NSURLErrorCannotDecodeContentData = -1016,
  NSURLErrorCannotParseResponse = -1017,
  NSURLErrorNoPermissionsToReadFile = -1102,
  NSURLErrorDataLengthExceedsMaximum = -1103,
  NSURLErrorSecureConnectionFailed = -1200,
  NSURLErrorServerCertificateHasBadDate = -1201,
  NSURLErrorServerCertificateUntrusted = -1202,
  NSURLErrorServerCertificateHasUnknownRoot = -1203,
  NSURLErrorServerCertificateNotYetValid = -1204,
  NSURLErrorCannotCreateFile = -3000,
  NSURLErrorCannotWriteToFile = -3003,
};

// An NSURLErrorDomain error with the platform's description, the failing URL and, when given,
// an underlying error.
foundation::Error urlError(std::int64_t code, const std::string& url,
                           const foundation::Error* underlying = nullptr);

// The URL error code of a transfer-library result (CURLcode); 0 for success.
std::int64_t urlErrorCodeForTransferResult(int result);

// The description of a URL error code ("The request timed out.", ...).
std::string urlErrorDescription(std::int64_t code);

}  // namespace platform::net
