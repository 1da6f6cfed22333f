/*
 * Serves user and group records straight from the account files: nothing is cached, so each query
 * or change reads the files again. Queries parse without the lock, and recordOf merges a line's
 * fields with the attributes kept in the plist. Changes go through modify, which takes the lock,
 * reads the files, lets a lambda edit the copies in memory and writes them back only when the
 * lambda returns true. A parsed line keeps its raw text beside its fields; the raw text is what
 * gets written, so an edit has to bring both up to date.
 */
#include "platform/directory/Directory.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/Value.h"
#include "platform/sys/Paths.h"

namespace platform::directory {

using foundation::Error;
using foundation::Value;

namespace {

// System paths as they would be without a root prefix. Each one is passed through sys::path before
// use, so none of them may be opened directly.
constexpr const char* kPasswdPath = "/etc/passwd";
constexpr const char* kGroupPath = "/etc/group";
constexpr const char* kShadowPath = "/etc/shadow";
constexpr const char* kAttributesPath = "/etc/directory-attributes.plist";
constexpr const char* kLockPath = "/etc/.pwd.lock";

// An errnum of 0 means that no system call failed, and the error then carries no underlying POSIX
// error.
Error makeError(std::int64_t code, const std::string& text, int errnum = 0) {
  Error error(kDirectoryErrorDomain, code,
              Value::Dictionary{{foundation::NSLocalizedDescriptionKey, Value(text)}});
  if (errnum != 0) error = error.withUnderlyingError(Error::posix(errnum));
  return error;
}

// Always returns false, so that a bool function or a lambda given to modify can report and leave
// in one statement.
bool fail(Error* error, std::int64_t code, const std::string& text, int errnum = 0) {
  foundation::setError(error, makeError(code, text, errnum));
  return false;
}

// Keeps empty parts, which the field counts depend on: n separators give n + 1 parts, so "a::b"
// gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The inverse of split for the same separator, as long as no part contains that separator;
// fieldText and isRecordName refuse such values before they get here.
std::string join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

// One account file: its lines, parsed where they are records of the file's format.
struct Line {
  // The text writeAccountFile puts out. Lines nobody edits therefore return to the file byte for
  // byte, whether or not they were parsed.
  std::string raw;
  std::vector<std::string> fields;  // empty when the line is not a record
};

// Lookups go by the first field and pass over lines that are not records, whose fields are empty.
// Should a name occur twice, find answers the first line while erase removes them all.
struct AccountFile {
  std::string path;
  std::size_t fieldCount = 0;
  std::vector<Line> lines;
  // When false, the file was missing and status holds nothing of use; writeAccountFile then falls
  // back to its default mode and leaves the owner alone.
  bool existed = false;
  struct stat status {};

  Line* find(const std::string& name) {
    for (Line& line : lines) {
      if (!line.fields.empty() && line.fields[0] == name) return &line;
    }
    return nullptr;
  }
  void erase(const std::string& name) {
    std::erase_if(lines,
                  [&](const Line& line) { return !line.fields.empty() && line.fields[0] == name; });
  }
  void append(std::vector<std::string> fields) {
    // Braced initialisers are evaluated left to right, so the raw text is joined before the fields
    // are moved away. Swapping the two members of Line would break this.
    lines.push_back(Line{join(fields, ':'), std::move(fields)});
  }
};

// Applied to names on reading as well as on writing. A leading '+' or '-' marks a NIS compat entry
// and '#' a comment, while ':' and ',' would split a field or a member list.
bool isRecordName(const std::string& name) {
  if (name.empty() || name[0] == '+' || name[0] == '-' || name[0] == '#') return false;
  for (char c : name) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from counting as negative where
    // char is signed; without it they would be refused as control characters.
    if (c == ':' || c == ',' || c == '/' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

// A missing file that is not required yields an empty AccountFile with existed false, which a
// later write creates. Any other failure yields nothing and sets the error.
std::optional<AccountFile> readAccountFile(const char* systemPath, std::size_t fieldCount,
                                           bool required, Error* error) {
  AccountFile file;
  file.path = sys::path(systemPath);
  file.fieldCount = fieldCount;
  if (::stat(file.path.c_str(), &file.status) != 0) {
    if (errno == ENOENT && !required) return file;
    fail(error, kDirectoryReadFailed, "Unable to read " + file.path, errno);
    return std::nullopt;
  }
  file.existed = true;
  Error readError("", 0);
  const auto data = foundation::readDataFromFile(file.path, &readError);
  if (!data) {
    foundation::setError(error, makeError(kDirectoryReadFailed, "Unable to read " + file.path,
                                          foundation::posixErrorNumber(readError)));
    return std::nullopt;
  }
  std::string text(data->begin(), data->end());
  // Only the final line break is dropped, since writeAccountFile adds one after each line. Without
  // this, split would give an extra empty line and the file would grow by one at each write.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return file;
  for (std::string& raw : split(text, '\n')) {
    Line line{raw, split(raw, ':')};
    // A line with the wrong number of fields stays in the list with its raw text but can be
    // neither found nor edited: "broken:x:12" has 3 fields where passwd needs 7.
    if (line.fields.size() != fieldCount || !isRecordName(line.fields[0])) line.fields.clear();
    file.lines.push_back(std::move(line));
  }
  return file;
}

bool writeAccountFile(const AccountFile& file, mode_t defaultMode, Error* error) {
  std::string text;
  for (const Line& line : file.lines) text += line.raw + "\n";
  foundation::AtomicWriteOptions options;
  // The replacement is a new file, so the permission bits of the old one are carried over
  // explicitly; 07777 strips the file type from st_mode.
  options.mode = file.existed ? (file.status.st_mode & 07777) : defaultMode;
  Error writeError("", 0);
  const bool written = foundation::writeFileAtomically(
      file.path,
      [&](int fd) {
        // Only root may give a file to another owner, so other users skip this step. It works on
        // the descriptor being written, and a failure abandons the write.
        if (file.existed && ::geteuid() == 0 &&
            ::fchown(fd, file.status.st_uid, file.status.st_gid) != 0) {
          return false;
        }
        return foundation::writeAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size());
      },
      options, &writeError);
  if (!written) {
    return fail(error, kDirectoryWriteFailed, "Unable to write " + file.path,
                foundation::posixErrorNumber(writeError));
  }
  return true;
}

// The attributes the account files have no field for: {"Users"|"Groups": {name: {attribute:
// [values]}}}.
struct AttributeList {
  std::string path;
  Value::Dictionary root;

  // Everything but the user type maps to "Groups", which relies on knownType having refused other
  // types earlier.
  static const char* key(const std::string& type) {
    return type == kRecordTypeUsers ? "Users" : "Groups";
  }
  // Tolerates foreign content in the plist: an attribute that is not an array is skipped, and so
  // is each array element that is not a string.
  Attributes of(const std::string& type, const std::string& name) const {
    Attributes attributes;
    const Value* records = root.find(key(type));
    const Value* record = records ? records->objectForKey(name) : nullptr;
    if (!record || !record->asDictionary()) return attributes;
    for (const auto& [attribute, values] : *record->asDictionary()) {
      if (!values.asArray()) continue;
      std::vector<std::string>& texts = attributes[attribute];
      for (const Value& value : *values.asArray()) {
        if (value.asString()) texts.push_back(*value.asString());
      }
    }
    return attributes;
  }
  // Makes an empty dictionary where the type has none or the plist holds something else there, so
  // callers can edit the result without a check.
  Value::Dictionary& recordsOf(const std::string& type) {
    Value& records = root[key(type)];
    if (!records.isDictionary()) records = Value(Value::Dictionary{});
    return *records.asDictionary();
  }
  void set(const std::string& type, const std::string& name, const std::string& attribute,
           const std::vector<std::string>& values) {
    Value::Dictionary& records = recordsOf(type);
    Value& record = records[name];
    if (!record.isDictionary()) record = Value(Value::Dictionary{});
    Value::Dictionary& attributes = *record.asDictionary();
    // No values means removal. When that takes the last attribute, the record's own entry goes
    // too, so the plist keeps no empty dictionaries for records.
    if (values.empty()) {
      attributes.remove(attribute);
    } else {
      Value::Array array;
      for (const std::string& value : values) array.emplace_back(value);
      attributes.set(attribute, Value(std::move(array)));
    }
    if (attributes.empty()) records.remove(name);
  }
  void erase(const std::string& type, const std::string& name) { recordsOf(type).remove(name); }
};

std::optional<AttributeList> readAttributeList(Error* error) {
  AttributeList list;
  list.path = sys::path(kAttributesPath);
  Error readError("", 0);
  const auto data = foundation::readDataFromFile(list.path, &readError);
  if (!data) {
    // An absent plist is the normal state before the first attribute is stored and gives an empty
    // list. A plist that is present but cannot be parsed is an error, so that a later write does
    // not replace it with an almost empty one.
    if (foundation::posixErrorNumber(readError) == ENOENT) return list;
    fail(error, kDirectoryReadFailed, "Unable to read " + list.path,
         foundation::posixErrorNumber(readError));
    return std::nullopt;
  }
  const auto value = Value::fromPlist(*data);
  if (!value || !value->asDictionary()) {
    fail(error, kDirectoryReadFailed, "Unreadable attribute list " + list.path);
    return std::nullopt;
  }
  list.root = *value->asDictionary();
  return list;
}

bool writeAttributeList(const AttributeList& list, Error* error) {
  const auto data = Value(list.root).toXMLPlist();
  Error writeError("", 0);
  if (!data || !foundation::writeDataAtomically(*data, list.path, &writeError, 0644)) {
    return fail(error, kDirectoryWriteFailed, "Unable to write " + list.path,
                foundation::posixErrorNumber(writeError));
  }
  return true;
}

// Where an attribute lives in a record line (field index), and whether it holds a list.
struct Field {
  std::size_t index;
  bool list;
  // Also marks a numeric id: fieldText demands a decimal number for such a field, besides refusing
  // an empty value list.
  bool required;
};

// Nothing is returned for an attribute without a field, which sends it to the plist. The same
// attribute can sit in different places: PrimaryGroupID is field 3 of a user line but field 2 of a
// group line.
std::optional<Field> fieldOf(const std::string& type, const std::string& attribute) {
  if (type == kRecordTypeUsers) {
    if (attribute == kAttributeUniqueID) return Field{2, false, true};
    if (attribute == kAttributePrimaryGroupID) return Field{3, false, true};
    if (attribute == kAttributeRealName) return Field{4, false, false};
    if (attribute == kAttributeHomeDirectory) return Field{5, false, false};
    if (attribute == kAttributeUserShell) return Field{6, false, false};
  } else {
    if (attribute == kAttributePrimaryGroupID) return Field{2, false, true};
    if (attribute == kAttributeGroupMembership) return Field{3, true, false};
  }
  return std::nullopt;
}

bool knownType(const std::string& type, Error* error) {
  if (type == kRecordTypeUsers || type == kRecordTypeGroups) return true;
  return fail(error, kDirectoryUnknownRecordType, "Unknown record type " + type);
}

// Accepts exactly what fits in 32 unsigned bits: "4294967295" passes and "4294967296" overflows.
// from_chars takes no sign or leading space for an unsigned type, so "-2" fails, and the end check
// refuses trailing text as in "12a".
bool isDecimalId(const std::string& text) {
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Checks the values an attribute gets and answers the field text they make.
std::optional<std::string> fieldText(const Field& field, const std::string& attribute,
                                     const std::vector<std::string>& values, Error* error) {
  if (values.size() > 1 && !field.list) {
    fail(error, kDirectoryInvalidValue, "Attribute " + attribute + " holds one value");
    return std::nullopt;
  }
  if (values.empty() && field.required) {
    fail(error, kDirectoryInvalidValue, "Attribute " + attribute + " is required");
    return std::nullopt;
  }
  for (const std::string& value : values) {
    // ':' and a line break would start a new field or record in any file. ',' is refused only in
    // list fields, so a real name such as "Alice A,,," remains valid while a member "x,root" does
    // not.
    const bool bad = value.find_first_of(field.list ? ":,\n" : ":\n") != std::string::npos ||
                     (field.required && !isDecimalId(value)) ||
                     (field.list && !isRecordName(value));
    if (bad) {
      fail(error, kDirectoryInvalidValue, "Invalid value for " + attribute + ": " + value);
      return std::nullopt;
    }
  }
  // Several values can reach this point only for a list field. An optional attribute without
  // values gives an empty text, which clears the field.
  return join(values, ',');
}

// The account files of a type, read together.
struct Accounts {
  AccountFile file;
  std::optional<AccountFile> shadow;  // users only
  AttributeList attributes;
};

// The shadow file is read only on request, so plain queries work for callers without permission to
// read it. With withShadow set, a user result always has shadow filled, even if the file is
// missing, and the lambdas rely on that when they dereference it.
std::optional<Accounts> readAccounts(const std::string& type, bool withShadow, Error* error) {
  const bool users = type == kRecordTypeUsers;
  auto file = readAccountFile(users ? kPasswdPath : kGroupPath, users ? 7 : 4, true, error);
  if (!file) return std::nullopt;
  auto attributes = readAttributeList(error);
  if (!attributes) return std::nullopt;
  Accounts accounts{std::move(*file), std::nullopt, std::move(*attributes)};
  if (users && withShadow) {
    accounts.shadow = readAccountFile(kShadowPath, 9, false, error);
    if (!accounts.shadow) return std::nullopt;
  }
  return accounts;
}

// Writes the account file first, then shadow, then the plist, and stops at the first failure. The
// modes given here apply only to files that did not exist; a new shadow file is not readable by
// others.
bool writeAccounts(const Accounts& accounts, Error* error) {
  if (!writeAccountFile(accounts.file, 0644, error)) return false;
  if (accounts.shadow && !writeAccountFile(*accounts.shadow, 0640, error)) return false;
  return writeAttributeList(accounts.attributes, error);
}

// Needs a line that parsed as a record. Plist attributes are laid down first and non-empty fields
// replace them, so the account file wins where both have a value. Field 1, the password field, is
// never copied.
Record recordOf(const std::string& type, const Line& line, const AttributeList& list) {
  Record record{type, line.fields[0], list.of(type, line.fields[0])};
  record.attributes[kAttributeRecordName] = {line.fields[0]};
  for (const char* attribute :
       {kAttributeUniqueID, kAttributePrimaryGroupID, kAttributeRealName, kAttributeHomeDirectory,
        kAttributeUserShell, kAttributeGroupMembership}) {
    const auto field = fieldOf(type, attribute);
    if (!field) continue;
    const std::string& text = line.fields[field->index];
    // An empty field counts as no attribute. Without this check a group with no members would show
    // one member with an empty name.
    if (text.empty()) continue;
    record.attributes[attribute] = field->list ? split(text, ',') : std::vector{text};
  }
  return record;
}

// The account files' lock: one writer at a time in this process and across processes (an open
// file description lock, which the system's account tools' lock also meets).
class WriteLock {
 public:
  // The mutex comes first, so threads of this process queue there and only one at a time waits for
  // the file lock. Failure leaves held() false rather than throwing, so callers have to test it.
  explicit WriteLock(Error* error) : guard_(mutex()) {
    const std::string path = sys::path(kLockPath);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The lock covers the whole file, since start and length are zero, and the call blocks until
    // the other holder lets go.
    if (fd_ < 0 || ::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
      fail(error, kDirectoryLockFailed, "Unable to lock " + path, errno);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~WriteLock() {
    // Closing the descriptor releases the file lock. The mutex is released after this body, when
    // guard_ is destroyed, so the next thread finds the file lock already free.
    if (fd_ >= 0) ::close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  static std::mutex& mutex() {
    // Never destroyed, so a thread that is still writing while the process exits does not meet a
    // dead mutex.
    static std::mutex& m = *new std::mutex();
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Runs `change` on the account files of a type under the lock and writes them when it succeeds.
template <class Change>
bool modify(const std::string& type, Error* error, Change change) {
  // The type is checked before the lock, so a bad type touches no file. The files are read under
  // the lock, which keeps a change from being based on content another writer has since replaced.
  // The change must not call modify itself: the mutex is not recursive and the thread would wait
  // for itself.
  if (!knownType(type, error)) return false;
  WriteLock lock(error);
  if (!lock.held()) return false;
  auto accounts = readAccounts(type, true, error);
  if (!accounts || !change(*accounts)) return false;
  return writeAccounts(*accounts, error);
}

// The unit of shadow's date fields: a time of 1641600000 seconds gives "19000".
std::string daysSinceEpoch() { return std::to_string(std::time(nullptr) / 86400); }

std::optional<std::string> hashPassword(const std::string& password, Error* error) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null prefix selects the library's preferred method, and null random bytes make it draw the
  // salt from the system.
  if (!::crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt)) {
    fail(error, kDirectoryPasswordFailed, "Unable to make a password salt", errno);
    return std::nullopt;
  }
  // On the heap because crypt_data is large, tens of kilobytes in libxcrypt, which is a lot for a
  // thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  // libcrypt may report failure either as null or as a string starting with '*', which must not be
  // stored as a hash.
  if (!hash || hash[0] == '*') {
    fail(error, kDirectoryPasswordFailed, "Unable to hash the password", errno);
    return std::nullopt;
  }
  // Copied before the buffer is cleared, because hash points into it.
  std::string result(hash);
  std::memset(data.get(), 0, sizeof *data);
  return result;
}

}  // namespace

// Returns a reference: either into this record, and valid only as long as it lives, or to a shared
// empty vector that is never destroyed.
const std::vector<std::string>& Record::values(const std::string& attribute) const {
  static const std::vector<std::string>& none = *new std::vector<std::string>();
  const auto it = attributes.find(attribute);
  return it == attributes.end() ? none : it->second;
}

std::optional<std::vector<Record>> records(const std::string& type, Error* error) {
  if (!knownType(type, error)) return std::nullopt;
  auto accounts = readAccounts(type, false, error);
  if (!accounts) return std::nullopt;
  std::vector<Record> result;
  for (const Line& line : accounts->file.lines) {
    if (!line.fields.empty()) result.push_back(recordOf(type, line, accounts->attributes));
  }
  return result;
}

std::optional<std::vector<Record>> recordsMatching(const std::string& type,
                                                   const std::string& attribute,
                                                   const std::string& value, Error* error) {
  auto all = records(type, error);
  if (!all) return std::nullopt;
  // Compares text exactly, and one equal value among several is enough: "50" finds a group with id
  // 50, "050" does not.
  std::erase_if(*all, [&](const Record& record) {
    const auto& values = record.values(attribute);
    return std::find(values.begin(), values.end(), value) == values.end();
  });
  return all;
}

bool createRecord(const std::string& type, const std::string& name, const Attributes& attributes,
                  Error* error) {
  if (!isRecordName(name)) {
    // Both operands end in false; the order only decides which error is reported, with an unknown
    // type going before a bad name.
    return knownType(type, error) &&
           fail(error, kDirectoryInvalidValue, "Invalid record name: " + name);
  }
  return modify(type, error, [&](Accounts& accounts) {
    if (accounts.file.find(name)) {
      return fail(error, kDirectoryRecordExists, "Record " + name + " exists");
    }
    const bool users = type == kRecordTypeUsers;
    std::vector<std::string> fields(accounts.file.fieldCount);
    fields[0] = name;
    fields[1] = "x";
    for (const char* attribute :
         {kAttributeUniqueID, kAttributePrimaryGroupID, kAttributeRealName, kAttributeHomeDirectory,
          kAttributeUserShell, kAttributeGroupMembership}) {
      const auto field = fieldOf(type, attribute);
      if (!field) continue;
      const auto it = attributes.find(attribute);
      // An absent attribute is passed as an empty list, so fieldText itself refuses a missing
      // required id and leaves optional fields empty.
      const auto text =
          fieldText(*field, attribute,
                    it == attributes.end() ? std::vector<std::string>{} : it->second, error);
      if (!text) return false;
      fields[field->index] = *text;
    }
    // What has no field goes to the plist. RecordName may be given but must repeat the name, as it
    // is already field 0.
    for (const auto& [attribute, values] : attributes) {
      if (attribute == kAttributeRecordName) {
        if (values.size() != 1 || values[0] != name) {
          return fail(error, kDirectoryInvalidValue, "A record has one name");
        }
        continue;
      }
      if (!fieldOf(type, attribute)) accounts.attributes.set(type, name, attribute, values);
    }
    accounts.file.append(std::move(fields));
    if (users) {
      // A leftover entry of an earlier user with this name is dropped, so the new user cannot
      // inherit the old password.
      accounts.shadow->erase(name);
      // Nine fields, the count readAccountFile expects of shadow; with another count the line
      // would no longer be read as a record. verifyPassword refuses "*" because it does not begin
      // with '$'.
      accounts.shadow->append({name, "*", daysSinceEpoch(), "0", "99999", "7", "", "", ""});
    }
    return true;
  });
}

bool setValues(const std::string& type, const std::string& name, const std::string& attribute,
               const std::vector<std::string>& values, Error* error) {
  return modify(type, error, [&](Accounts& accounts) {
    Line* line = accounts.file.find(name);
    if (!line) return fail(error, kDirectoryRecordNotFound, "No record " + name);
    if (attribute == kAttributeRecordName) {
      return fail(error, kDirectoryInvalidValue, "A record's name cannot change");
    }
    const auto field = fieldOf(type, attribute);
    if (!field) {
      accounts.attributes.set(type, name, attribute, values);
      return true;
    }
    const auto text = fieldText(*field, attribute, values, error);
    if (!text) return false;
    line->fields[field->index] = *text;
    // Without this the edit would be lost, as only raw is written.
    line->raw = join(line->fields, ':');
    return true;
  });
}

bool addValue(const std::string& type, const std::string& name, const std::string& attribute,
              const std::string& value, Error* error) {
  if (!knownType(type, error)) return false;
  // Read and write under one lock: the whole change is one modification.
  return modify(type, error, [&](Accounts& accounts) {
    const Line* line = accounts.file.find(name);
    if (!line) return fail(error, kDirectoryRecordNotFound, "No record " + name);
    // auto makes a copy here, which is needed: values returns a reference into a temporary record
    // that is gone at the end of this statement.
    auto values = recordOf(type, *line, accounts.attributes).values(attribute);
    values.push_back(value);
    if (attribute == kAttributeRecordName) {
      return fail(error, kDirectoryInvalidValue, "A record's name cannot change");
    }
    const auto field = fieldOf(type, attribute);
    if (!field) {
      accounts.attributes.set(type, name, attribute, values);
      return true;
    }
    // A single-value field that is already filled now has two values and is refused; an empty one
    // accepts its first. For a list, "alice,bob" plus "svc" becomes "alice,bob,svc".
    const auto text = fieldText(*field, attribute, values, error);
    if (!text) return false;
    Line* changed = accounts.file.find(name);
    changed->fields[field->index] = *text;
    changed->raw = join(changed->fields, ':');
    return true;
  });
}

bool deleteRecord(const std::string& type, const std::string& name, Error* error) {
  return modify(type, error, [&](Accounts& accounts) {
    if (!accounts.file.find(name))
      return fail(error, kDirectoryRecordNotFound, "No record " + name);
    accounts.file.erase(name);
    if (accounts.shadow) accounts.shadow->erase(name);
    accounts.attributes.erase(type, name);
    return true;
  });
}

bool setPassword(const std::string& userName, const std::string& password, Error* error) {
  // Hashing is slow by design, so it is done before modify takes the lock and other writers are
  // not held up.
  const auto hash = hashPassword(password, error);
  if (!hash) return false;
  return modify(kRecordTypeUsers, error, [&](Accounts& accounts) {
    if (!accounts.file.find(userName)) {
      return fail(error, kDirectoryRecordNotFound, "No record " + userName);
    }
    Line* line = accounts.shadow->find(userName);
    if (!line) {
      accounts.shadow->append({userName, *hash, daysSinceEpoch(), "0", "99999", "7", "", "", ""});
      return true;
    }
    // Only the hash and the date of the change are replaced; the ageing fields keep the values the
    // entry had.
    line->fields[1] = *hash;
    line->fields[2] = daysSinceEpoch();
    line->raw = join(line->fields, ':');
    return true;
  });
}

bool verifyPassword(const std::string& userName, const std::string& password) {
  const auto shadow = readAccountFile(kShadowPath, 9, false, nullptr);
  if (!shadow) return false;
  for (const Line& line : shadow->lines) {
    if (line.fields.empty() || line.fields[0] != userName) continue;
    const std::string& stored = line.fields[1];
    // Entries such as "!", "*" or an empty field hold no hash, so no password matches them, not
    // even an empty one.
    if (stored.empty() || stored[0] != '$') return false;
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: libcrypt reads the method and salt from its start
    // and ignores the rest.
    const char* hash = ::crypt_rn(password.c_str(), stored.c_str(), data.get(), sizeof *data);
    // The lengths must agree before the loop, which indexes both strings up to stored.size().
    if (!hash || std::strlen(hash) != stored.size()) return false;
    unsigned char difference = 0;
    // Gathers the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how much of the hash matched.
    for (std::size_t i = 0; i < stored.size(); ++i) difference |= hash[i] ^ stored[i];
    return difference == 0;
  }
  return false;
}

}  // namespace platform::directory
