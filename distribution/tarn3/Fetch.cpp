/*
 * Brings one repository file to a target path, choosing by URL scheme between a local copy and an
 * HTTP download. A download first looks up the cached copy's modification time, then repeats GET
 * requests until one yields a file, the cached copy is linked in, or an error ends it.
 * Modification times tie separate runs together: a finished download is stamped with the server's
 * time, which a later conditional request can compare. Requests go through the session's
 * connection, which must exist before an http URL is synced.
 */
#include "distribution/tarn3/Fetch.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "distribution/tarn3/Config.h"
#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/SafeFile.h"
#include "foundation/orvlib/TimeConvert.h"
#include "network/utilities/HttpStringUtils.h"

namespace tarn3 {

namespace fs = std::filesystem;
using orvlib::logging::LogLevel;

namespace {

// strftime returns 0 when the text does not fit, which gives an empty string here. The "Z" is a
// literal, so callers must pass a UTC time.
std::string formatTm(const std::tm& tm) {
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%F %TZ", &tm);
  return std::string(text, n);
}

// The end of a fetch that no further attempt may change.
struct FinalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// compare clamps the range to the text's length, so a text shorter than the prefix gives false
// instead of throwing.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

utilities::MacHttpClient::Request make_http_request(Session& session, const std::string& method,
                                                    const std::string& url) {
  if (!session.connection) {
    throw std::logic_error("Error: no http connection: cannot make new HTTP request");
  }
  const std::string& base = session.connection->connection.baseURL();
  if (url.size() < base.size() || url.compare(0, base.size(), base) != 0) {
    throw std::logic_error("Error: URL resource is not related to root URL: " + url);
  }
  return utilities::MacHttpClient::Request(session.connection->connection, method,
                                           url.substr(base.size()));
}

std::uint64_t sync_url(Session& session, const std::string& url, std::uint64_t size,
                       MaxSizeCheck check, const fs::path& target,
                       const std::optional<fs::path>& cached_copy,
                       const std::optional<std::string>& verification_authority,
                       ResumePolicy resume) {
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  if (startsWith(url, "file:")) {
    sync_file(url, size, target);
    return fs::file_size(target);
  }
  if (startsWith(url, "http://") || startsWith(url, "https://")) {
    return sync_http(session, url, size, check, target, cached_copy, verification_authority,
                     resume);
  }
  throw std::logic_error("Invalid sync url (neither file nor https): " + url);
}

void sync_file(const std::string& url, std::uint64_t size, const fs::path& target) {
  const fs::path source = utilities::HttpStringUtils::get_file_url_path(url);
  orvlib::file::SafeFileWriter writer(target);
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "Cannot sync " + url + ": open failed");
  }
  std::error_code error;
  const auto sourceSize = fs::file_size(source, error);
  if (error) throw std::system_error(error, "Failed to sync " + url);
  if (sourceSize > size) throw std::runtime_error("Cannot sync " + url + ": too big");
  std::vector<char> buffer(65536);
  std::uint64_t count = 0;
  // A short last read sets the eof and fail bits but still reports its bytes through gcount, so
  // they are written before the loop ends: 70000 bytes arrive as 65536 and then 4464. A size of 0
  // skips the loop and commits an empty target.
  while (in.good() && count < size) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) writer.Write(std::string_view(buffer.data(), got));
    count += got;
  }
  // Reaching the end of the file does not set the bad bit, only a real read error does; throwing
  // here leaves the writer uncommitted.
  if (in.bad()) {
    throw std::system_error(errno, std::generic_category(), "Failed to sync " + url);
  }
  writer.Commit();
  ORVLIB_LOG(LogLevel::Info) << "Copied " << source.string() << ": " << count << " bytes";
}

std::uint64_t sync_http(Session& session, const std::string& url, std::uint64_t size,
                        MaxSizeCheck check, const fs::path& target,
                        const std::optional<fs::path>& cached_copy,
                        const std::optional<std::string>& verification_authority,
                        ResumePolicy resume) {
  if (cached_copy) {
    // Without a modification time there is nothing to compare against, so the cached copy is
    // dropped and the GET becomes unconditional.
    if (const auto time = getFileModTime(*cached_copy)) {
      return http_get_with_retry(session, url, size, check, target, cached_copy,
                                 std::chrono::time_point_cast<std::chrono::microseconds>(*time),
                                 verification_authority, resume);
    }
  }
  return http_get_with_retry(session, url, size, check, target, std::nullopt, CachedTime{},
                             verification_authority, resume);
}

// HTTP dates hold whole seconds, so the fraction is cut off: 10.7 s is sent as 10 s.
void addHeader_IfModifiedSince(utilities::MacHttpClient::Request& request, CachedTime time) {
  request.AddRequestHeader_IfModifiedSince(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(time)));
}

bool trust_cached_response(const utilities::MacHttpClient::Request& request, CachedTime cached_time,
                           CachedTime& server_time, std::tm& server_tm) {
  const auto tm = request.GetResponseHeaderAsTM("Last-Modified:");
  // Leaves both outputs untouched, which lets the caller tell a missing header from a differing
  // time.
  if (!tm) return false;
  server_tm = *tm;
  server_time = std::chrono::time_point_cast<std::chrono::microseconds>(
      orvlib::time::TimeConvert::StdTmToChronoTimePoint(*tm));
  // Allows for the fraction that an HTTP date cannot carry: a cached 12:00:05.400 matches a server
  // time of 12:00:05, while a gap of exactly one second does not.
  return abs_difference(server_time, cached_time) < std::chrono::seconds(1);
}

void removeFile(const fs::path& path) {
  std::error_code error;
  // A file that is already gone counts as removed; other errors throw.
  if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("Cannot remove file", path, error);
  }
}

std::string format_short_duration(std::chrono::milliseconds duration) {
  // Strictly greater, and seconds are truncated: 1000 ms prints "1000ms" and 1500 ms prints "1s".
  if (duration > std::chrono::seconds(1)) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
  }
  return std::to_string(duration.count()) + "ms";
}

std::chrono::microseconds abs_difference(CachedTime a, CachedTime b) {
  return a > b ? a - b : b - a;
}

// Failures and 202 answers are counted apart, each against its own limit, and the loop is left
// only by a return or a throw. With max_failed_attempts at 3, the fourth failure gives up.
std::uint64_t http_get_with_retry(Session& session, const std::string& url, std::uint64_t size,
                                  MaxSizeCheck check, const fs::path& target,
                                  const std::optional<fs::path>& cached_copy,
                                  CachedTime cached_time,
                                  const std::optional<std::string>& verification_authority,
                                  ResumePolicy /*resume: every attempt fetches the whole file*/) {
  std::uint32_t failed = 0;
  std::uint32_t accepted = 0;
  // Cleared after a 304 that could not be matched to the cached copy, so the next attempt asks for
  // the full body.
  bool useCache = true;
  unsigned status = 0;
  const auto finalError = [&] {
    return FinalError("Error syncing " + url + ": " + std::to_string(status));
  };
  for (;;) {
    // Set anew on each pass, so the delay chosen for a 202 does not carry over to a later failure.
    std::chrono::milliseconds delay = session.http.retry_delay;
    try {
      auto request = make_http_request(session, "GET", url);
      if (cached_copy && useCache) addHeader_IfModifiedSince(request, cached_time);
      if (session.http.send_verification_authority && verification_authority) {
        request.AddRequestHeader_VerificationAuthority(*verification_authority);
      }
      // The byte cap is enforced while the body arrives, so a server cannot fill the disk.
      request.SetMaximumResponseBodyLength(
          size > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(size));
      request.SetRequestFilepath(target.string());
      const int sent = request.Send();
      // A negative result becomes status 0, which no branch below accepts, so it counts as a
      // failure and is retried.
      status = sent < 0 ? 0u : static_cast<unsigned>(sent);
      if (request.ExceededMaximumResponseBodyLength()) {
        removeFile(target);
        throw std::runtime_error("Cannot sync " + url + ": too big");
      }
      // A 304 has a meaning only as the answer to a conditional request; any other 304 falls
      // through to the failure branch.
      if (status == 304 && cached_copy && useCache) {
        const std::tm cachedTm = orvlib::time::TimeConvert::ChronoTimePointToStdTm(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(cached_time));
        CachedTime serverTime{};
        std::tm serverTm{};
        if (trust_cached_response(request, cached_time, serverTime, serverTm)) {
          // Creating a hard link fails if the name exists, so the target goes first. The target
          // then shares its data with the cached copy, and a write in place would change both.
          removeFile(target);
          fs::create_hard_link(*cached_copy, target);
          ORVLIB_LOG(LogLevel::Info) << "GET " << url << ": " << status << " (not modified since "
                                     << formatTm(serverTm) << ")";
          return 0;
        }
        if (serverTime == CachedTime{}) {
          ORVLIB_LOG(LogLevel::Warning)
              << "GET " << url
              << ": discarding cached file: server did not include Last-Modified header";
        } else {
          ORVLIB_LOG(LogLevel::Warning)
              << "GET " << url << ": discarding cached file: cached modtime " << formatTm(cachedTm)
              << " != server modtime " << formatTm(serverTm);
        }
        // The refused 304 also uses up a failed attempt, so this path is bounded by the same
        // limit.
        useCache = false;
        ++failed;
      } else if (status == 202) {
        ++accepted;
        delay = session.http.accepted_retry_delay;
        ORVLIB_LOG(LogLevel::Info)
            << "GET " << url << ": " << status << " (not yet available in Update Cache)";
      } else if (status >= 200 && status <= 299) {
        const std::uint64_t length = request.GetContentLength();
        if (length > size) {
          removeFile(target);
          throw std::runtime_error("Cannot sync " + url + ": too big");
        }
        const std::uint64_t written = fs::file_size(target);
        // The client reports the bytes written for a download; the file itself is the measure.
        if (check == MaxSizeCheck::Exact && written != size) {
          // Reached for a body shorter than expected, which the byte cap lets through.
          removeFile(target);
          throw std::runtime_error("Size mismatch: Content-Length " + std::to_string(written) +
                                   " != expected size " + std::to_string(size));
        }
        if (const auto lastModified = request.GetResponseHeaderAsTM("Last-Modified:")) {
          // Gives the file the server's time rather than the time of download, so that it can
          // match Last-Modified when it later serves as the cached copy.
          setFileModTime(target, *lastModified);
        }
        ORVLIB_LOG(LogLevel::Info)
            << "GET " << url << ": " << status << " (" << written << " bytes)";
        return written;
      } else if (status >= 400 && status <= 499) {
        ORVLIB_LOG(LogLevel::Error)
            << "GET " << url << ": " << status << (status == 404 ? " (not found)" : "");
        throw finalError();
      } else {
        ++failed;
        ORVLIB_LOG(LogLevel::Warning) << "Error syncing " << url << ": " << status;
      }
    } catch (const FinalError&) {
      // Must come before the std::exception handler: FinalError derives from that type and would
      // otherwise be logged and retried.
      throw;
    } catch (const utilities::HttpStringUtils::LinuxHttpConnectionException& e) {
      ORVLIB_LOG(LogLevel::Warning)
          << "Error connecting to CDN server " << url << ": caught exception: " << e.what()
          << ", we will not retry this url";
      throw finalError();
    } catch (const std::exception& e) {
      ++failed;
      ORVLIB_LOG(LogLevel::Warning)
          << "Error syncing " << url << ": caught exception: " << e.what();
    } catch (...) {
      ++failed;
      ORVLIB_LOG(LogLevel::Warning) << "Error syncing " << url << ": caught exception: "
                                    << "Unknown error";
    }
    if (accepted > session.http.max_accepted_responses) {
      ORVLIB_LOG(LogLevel::Warning) << "Giving up after " << accepted << " attempts";
      throw finalError();
    }
    if (failed > session.http.max_failed_attempts) {
      ORVLIB_LOG(LogLevel::Warning) << "Giving up after " << failed << " attempts";
      throw finalError();
    }
    ORVLIB_LOG(LogLevel::Warning) << "Waiting " << format_short_duration(delay)
                                  << " before retry after attempts: " << (accepted + failed);
    // Waits only after both limits have been checked, so giving up costs no extra delay.
    session.sleep(delay);
  }
}

}  // namespace tarn3
