/*
 * Turns a message's bytes into a masked text file. The shorter persistMessage overloads only fill
 * in defaults and end in the one that takes an extension, which makes the folder, scrubs a copy of
 * the text and then writes that copy. Two scanners do the masking: one looks for a field's name,
 * the other for a pair of markers, and the scrub methods choose what to pass them. Nothing is kept
 * between calls but the date formatter.
 */
#include "YotClient/OVNYotMessageTrails.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/NSDate+Orvane.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Files.h"
#include "platform/sys/Paths.h"

namespace {

constexpr mode_t kTrailFolderMode = 0700;
constexpr mode_t kParentFolderMode = 0755;
constexpr mode_t kFileMode = 0600;

// Makes path with mode, and its missing parents with the usual 0755, never through a link.
bool makeFolders(const std::filesystem::path& path, mode_t mode) {
  namespace files = platform::foundation::files;
  struct stat st {};
  // An existing folder is accepted with whatever mode it has; only folders made below get theirs
  // set. Anything else at the path, such as a file, is refused.
  if (files::itemStatus(path, &st)) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  // The recursion ends at the first ancestor that exists. Comparing the two paths stops it at the
  // root, whose parent path is the root itself.
  if (path.has_parent_path() && path.parent_path() != path &&
      !makeFolders(path.parent_path(), kParentFolderMode)) {
    return false;
  }
  // EEXIST means the item appeared after the check above, so the second look decides whether it is
  // a folder.
  if (!files::makeFolder(path, mode) && errno != EEXIST) return false;
  if (!files::itemStatus(path, &st) || !S_ISDIR(st.st_mode)) return false;
  // mkdir applies the umask; set the mode outright.
  return files::setFollowedMode(path, mode);
}

}  // namespace

std::string OVNYotMessageTrails::trailsFolder() {
  return platform::sys::path("/Library/Caches/com.orvane.yot/trails/");
}

void OVNYotMessageTrails::persistMessage(const platform::foundation::Data& message,
                                         const std::string& subDirectory) {
  persistMessage(message, subDirectory, false);
}

void OVNYotMessageTrails::persistMessage(const platform::foundation::Data& message,
                                         const std::string& subDirectory, bool showCerts) {
  persistMessage(message, subDirectory, showCerts, ".xml");
}

void OVNYotMessageTrails::persistMessage(const platform::foundation::Data& message,
                                         const std::string& subDirectory, bool showCerts,
                                         const std::string& extension) {
  const std::string folder = trailsFolder() + subDirectory;
  if (!createMessageTrailDir(folder)) return;
  std::string text(message.begin(), message.end());
  text = scrubSensitiveDataFromString(std::move(text));
  if (!showCerts) text = scrubCertificatesFromString(std::move(text));
  // The POSIX locale keeps the fixed pattern independent of the user's regional settings.
  static const NSDate::Formatter formatter("yyyyMMddHHmmssSSSS", "", "en_US_POSIX");
  const auto stamp = formatter.stringFromDate(platform::foundation::Date::now());
  if (!stamp) return;
  const std::string name = folder + "/" + *stamp + extension;
  platform::foundation::writeDataAtomically(platform::foundation::Data(text.begin(), text.end()),
                                            name, nullptr, kFileMode);
}

bool OVNYotMessageTrails::createMessageTrailDir(const std::string& path) {
  std::filesystem::path p(path);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // trailing "/"
  // The trails folder itself is private too, so no kind of trail is listed to others.
  const std::filesystem::path trails(trailsFolder());
  // trailsFolder() ends in "/", so parent_path() only strips that slash. For
  // ".../trails/commandMessages" both sides are ".../trails", which is made here with 0700 before
  // the call below could make it as a mere parent with 0755.
  if (p.parent_path() == trails.parent_path() && !makeFolders(p.parent_path(), kTrailFolderMode)) {
    return false;
  }
  return makeFolders(p, kTrailFolderMode);
}

std::string OVNYotMessageTrails::scrubSensitiveDataFromString(std::string text) {
  return scrubSensitiveElementsFromString(scrubUsernameAndPasswordFromString(std::move(text)));
}

std::string OVNYotMessageTrails::scrubUsernameAndPasswordFromString(std::string text) {
  scrubAllOccurencesOfField("UserPassword", text, true);
  scrubAllOccurencesOfField("UserName", text, true);
  return text;
}

std::string OVNYotMessageTrails::scrubSensitiveElementsFromString(std::string text) {
  scrubAllOccurencesOfField("keyData", text, false);
  return text;
}

std::string OVNYotMessageTrails::scrubCertificatesFromString(std::string text) {
  scrubAllOccurencesOf({"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}, text);
  // Requests need a pass of their own: the certificate marker has its dashes right after the word
  // CERTIFICATE and so does not match a request's marker.
  scrubAllOccurencesOf({"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
                       text);
  return text;
}

void OVNYotMessageTrails::scrubAllOccurencesOfField(std::string_view field, std::string& text,
                                                    bool isAttribute) {
  if (field.empty()) return;
  std::size_t found = text.find(field);
  while (found != std::string::npos) {
    // The 2 skips the equals sign and the opening quote: for UserName="bob" found at 0, start is 0
    // + 8 + 2 = 10 and the value ends at 13. An element's mask begins right after its name, so it
    // also covers the bracket that closes the opening tag.
    const std::size_t start = found + field.size() + (isAttribute ? 2 : 0);
    if (start >= text.size()) return;
    // An attribute's value ends at its own opening quote character, so both quote kinds work.
    const std::string terminator =
        isAttribute ? std::string(1, text[start - 1]) : "/" + std::string(field);
    const std::size_t end = text.find(terminator, start);
    if (end == std::string::npos) {
      text.replace(start, std::string::npos, kMask);
      return;
    }
    if (end > start) {
      text.replace(start, end - start, kMask);
    } else {
      // An empty value gets the mask too, so the copy does not show that it was empty.
      text.insert(start, kMask);
    }
    // Steps over the mask and the terminator, so the name in an element's closing tag is not taken
    // for a new opening. In the example above this is 10 + 6 + 1 = 17.
    const std::size_t next = start + kMask.size() + terminator.size();
    if (next >= text.size()) return;
    found = text.find(field, next);
  }
}

void OVNYotMessageTrails::scrubAllOccurencesOf(const std::vector<std::string>& markers,
                                               std::string& text) {
  if (markers.size() != 2 || markers[0].empty() || markers[1].empty()) return;
  const std::string& begin = markers[0];
  const std::string& end = markers[1];
  std::size_t found = text.find(begin);
  while (found != std::string::npos) {
    const std::size_t start = found + begin.size();
    const std::size_t stop = text.find(end, start);
    if (stop == std::string::npos) {
      text.replace(start, std::string::npos, kMask);
      return;
    }
    if (stop > start) {
      text.replace(start, stop - start, kMask);
    } else {
      text.insert(start, kMask);
    }
    // The search resumes at the mask, which cannot contain a begin marker, so each pass moves
    // forward.
    found = text.find(begin, start);
  }
}
