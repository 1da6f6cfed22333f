/*
 * Turns the transfer library's numeric results into URL error codes, and those codes into error
 * objects with a readable message. A result goes through a fixed lookup table to a code. The code
 * then picks the message text, and the two are wrapped with the failing URL and, if given, an
 * underlying error. The steps are separate calls, so a caller that already knows its code can
 * build the error without a transfer result. The table is the only shared state and is read-only
 * once built.
 */
#include "platform/net/URLError.h"

#include <curl/curl.h>

#include <map>

namespace platform::net {

namespace {

// Transfer results and the URL error each one means. Results not listed are NSURLErrorUnknown.
const std::map<int, std::int64_t>& transferResults() {
  // Allocated once on first use and deliberately not freed, so a lookup made while static
  // destructors run at exit still finds a live table. If two rows had the same key, the map would
  // keep the first and silently drop the second, so check for library constants that are aliases
  // before adding a row.
  static const auto& table = *new std::map<int, std::int64_t>{
      {CURLE_UNSUPPORTED_PROTOCOL, NSURLErrorUnsupportedURL},
      {CURLE_URL_MALFORMAT, NSURLErrorBadURL},
      {CURLE_COULDNT_RESOLVE_PROXY, NSURLErrorCannotFindHost},
      {CURLE_COULDNT_RESOLVE_HOST, NSURLErrorCannotFindHost},
      {CURLE_COULDNT_CONNECT, NSURLErrorCannotConnectToHost},
      {CURLE_WEIRD_SERVER_REPLY, NSURLErrorBadServerResponse},
      {CURLE_HTTP2, NSURLErrorNetworkConnectionLost},
      {CURLE_PARTIAL_FILE, NSURLErrorNetworkConnectionLost},
      {CURLE_WRITE_ERROR, NSURLErrorCannotWriteToFile},
      {CURLE_OPERATION_TIMEDOUT, NSURLErrorTimedOut},
      {CURLE_SSL_CONNECT_ERROR, NSURLErrorSecureConnectionFailed},
      {CURLE_TOO_MANY_REDIRECTS, NSURLErrorHTTPTooManyRedirects},
      {CURLE_GOT_NOTHING, NSURLErrorNetworkConnectionLost},
      {CURLE_SEND_ERROR, NSURLErrorNetworkConnectionLost},
      {CURLE_RECV_ERROR, NSURLErrorNetworkConnectionLost},
      {CURLE_PEER_FAILED_VERIFICATION, NSURLErrorServerCertificateUntrusted},
      {CURLE_BAD_CONTENT_ENCODING, NSURLErrorCannotDecodeContentData},
      {CURLE_FILESIZE_EXCEEDED, NSURLErrorDataLengthExceedsMaximum},
      {CURLE_SSL_CACERT_BADFILE, NSURLErrorSecureConnectionFailed},
      {CURLE_SSL_CERTPROBLEM, NSURLErrorSecureConnectionFailed},
      {CURLE_SSL_CIPHER, NSURLErrorSecureConnectionFailed},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, NSURLErrorServerCertificateUntrusted},
      {CURLE_ABORTED_BY_CALLBACK, NSURLErrorCancelled},
      {CURLE_PROXY, NSURLErrorCannotConnectToHost},
      {CURLE_HTTP2_STREAM, NSURLErrorNetworkConnectionLost},
      {CURLE_HTTP3, NSURLErrorNetworkConnectionLost},
      // A header line longer than the transfer library takes (it reports running out of the
      // room it allows a header line, not of memory).
      {CURLE_OUT_OF_MEMORY, NSURLErrorCannotParseResponse},
      {CURLE_REMOTE_ACCESS_DENIED, NSURLErrorNoPermissionsToReadFile},
  };
  return table;
}

}  // namespace

// Success has to be handled before the lookup: CURLE_OK has no row, so it would otherwise come
// back as NSURLErrorUnknown. For example, CURLE_OPERATION_TIMEDOUT gives NSURLErrorTimedOut, while
// CURLE_READ_ERROR has no row and gives NSURLErrorUnknown.
std::int64_t urlErrorCodeForTransferResult(int result) {
  if (result == CURLE_OK) {
    return 0;
  }
  auto it = transferResults().find(result);
  return it == transferResults().end() ? NSURLErrorUnknown : it->second;
}

// Takes URL error codes, not transfer results. It also covers codes the table above does not
// yield, such as the certificate date ones, which reach it only when a caller passes them
// directly. Any other code, 0 included, gets the default text.
std::string urlErrorDescription(std::int64_t code) {
  switch (code) {
    case NSURLErrorCancelled:
      return "cancelled";
    case NSURLErrorBadURL:
      return "unsupported URL";
    case NSURLErrorTimedOut:
      return "The request timed out.";
    case NSURLErrorUnsupportedURL:
      return "unsupported URL";
    case NSURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case NSURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case NSURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case NSURLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case NSURLErrorBadServerResponse:
      return "The server returned a bad response.";
    case NSURLErrorUserCancelledAuthentication:
      // The number is written into the text, so it must stay equal to the constant's value. The
      // apostrophe is a non-ASCII character.
      return "The operation couldn’t be completed. (NSURLErrorDomain error -1012.)";
    case NSURLErrorCannotDecodeContentData:
      return "cannot decode raw data";
    case NSURLErrorDataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case NSURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case NSURLErrorServerCertificateHasBadDate:
      return "The certificate for this server has expired.";
    case NSURLErrorServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case NSURLErrorServerCertificateHasUnknownRoot:
      return "The certificate for this server was signed by an unknown certifying authority.";
    case NSURLErrorServerCertificateNotYetValid:
      return "The certificate for this server is not yet valid.";
    case NSURLErrorCannotParseResponse:
      return "cannot parse response";
    case NSURLErrorNoPermissionsToReadFile:
      return "no permission to read file";
    case NSURLErrorCannotCreateFile:
      return "cannot create file";
    case NSURLErrorCannotWriteToFile:
      return "cannot write file";
    default:
      return "unknown error";
  }
}

// The underlying error may be null and is only read during the call.
foundation::Error urlError(std::int64_t code, const std::string& url,
                           const foundation::Error* underlying) {
  foundation::Value::Dictionary info;
  info[foundation::NSLocalizedDescriptionKey] = urlErrorDescription(code);
  // With an empty URL the key is left out altogether, so readers must allow for its absence.
  if (!url.empty()) {
    info[NSErrorFailingURLStringErrorKey] = url;
  }
  // The dictionary is moved from here, so entries have to be added before this line.
  foundation::Error error(foundation::NSURLErrorDomain, code, std::move(info));
  return underlying ? error.withUnderlyingError(*underlying) : error;
}

}  // namespace platform::net
