/*
 * Offers sync_url as the entry that picks a copy or a download by URL scheme, with the steps
 * behind it declared separately. Control runs from sync_url to sync_http, which settles the cached
 * time, and on to http_get_with_retry, which builds the requests and judges the answers. Size,
 * cached copy and authority travel along that chain unchanged, except that a cached copy without a
 * modification time is left out.
 */
#pragma once
// Fetching one repository file into a target: "file:" URLs are copied, "http://" and "https://"
// URLs are fetched with GET on the session's connection, retried after failures and while an
// update cache answers 202, conditionally when a cached copy exists, and never beyond a byte cap.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "distribution/tarn3/Session.h"
#include "network/utilities/MacHttpClient.h"

namespace tarn3 {

// Exact is checked against the size of the file on disk after an HTTP download; a "file:" copy
// treats the size as an upper limit in either case.
enum class MaxSizeCheck { AtMost = 0, Exact = 1 };
enum class ResumePolicy { NoResume = 0, Resume = 1 };

using CachedTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Throws logic_error without a connection, or when the URL does not begin with the connection's
// base URL.
utilities::MacHttpClient::Request make_http_request(Session& session, const std::string& method,
                                                    const std::string& url);

// Returns the bytes fetched, or 0 when the cached copy was linked in, so 0 does not by itself mean
// an empty target.
std::uint64_t sync_url(Session& session, const std::string& url, std::uint64_t size,
                       MaxSizeCheck check, const std::filesystem::path& target,
                       const std::optional<std::filesystem::path>& cached_copy = std::nullopt,
                       const std::optional<std::string>& verification_authority = std::nullopt,
                       ResumePolicy resume = ResumePolicy::NoResume);
std::uint64_t sync_http(Session& session, const std::string& url, std::uint64_t size,
                        MaxSizeCheck check, const std::filesystem::path& target,
                        const std::optional<std::filesystem::path>& cached_copy,
                        const std::optional<std::string>& verification_authority,
                        ResumePolicy resume);
void sync_file(const std::string& url, std::uint64_t size, const std::filesystem::path& target);
// cached_time is read only when cached_copy is set.
std::uint64_t http_get_with_retry(Session& session, const std::string& url, std::uint64_t size,
                                  MaxSizeCheck check, const std::filesystem::path& target,
                                  const std::optional<std::filesystem::path>& cached_copy,
                                  CachedTime cached_time,
                                  const std::optional<std::string>& verification_authority,
                                  ResumePolicy resume);

void addHeader_IfModifiedSince(utilities::MacHttpClient::Request& request, CachedTime time);
bool trust_cached_response(const utilities::MacHttpClient::Request& request, CachedTime cached_time,
                           CachedTime& server_time, std::tm& server_tm);
void removeFile(const std::filesystem::path& path);
std::string format_short_duration(std::chrono::milliseconds duration);
std::chrono::microseconds abs_difference(CachedTime a, CachedTime b);

}  // namespace tarn3
