#include "platform/notify/DistributedNotificationCenter.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/foundation/PropertyList.h"
#include "platform/log/Log.h"
#include "platform/sys/Paths.h"

namespace platform::notify {

using platform::foundation::Data;
using platform::foundation::FileDescriptor;
using platform::foundation::Value;

namespace {

const platform::log::Log& notifyLog() {
  static const platform::log::Log& log =
      platform::log::Log::create("com.orvane.platform", "notify");
  return log;
}

// The largest datagram a post sends; the sockets' buffers hold it.
constexpr std::size_t kMaximumNotificationSize = 128 * 1024;
// How long a post waits for an observer whose queue is full before it drops the notification for
// that observer (a safety net against a stuck process, not a timing assumption).
constexpr int kFullQueueWaitMilliseconds = 1000;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string randomSuffix() {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s += digits[rd() % 16];
  return s;
}

bool matches(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || filter == value;
}

}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  // Lives for the whole process: its thread may still deliver while the process exits.
  static auto* center = new DistributedNotificationCenter();
  return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(std::optional<std::string> directory)
    : fixedDirectory_(std::move(directory)) {}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  std::unique_lock lock(m_);
  closeSocketLocked();
  readersDone_.wait(lock, [this] { return readers_ == 0; });
}

std::string DistributedNotificationCenter::directory() const {
  if (fixedDirectory_) return *fixedDirectory_;
  return platform::sys::runtimeDirectory() + "/notify";
}

std::optional<Data> DistributedNotificationCenter::encode(const Notification& n) {
  Value::Dictionary d;
  d.set("name", n.name);
  if (n.object) d.set("object", *n.object);
  if (n.userInfo) d.set("userInfo", *n.userInfo);
  auto bytes = platform::foundation::PropertyListSerialization::dataWithPropertyList(
      Value(std::move(d)), platform::foundation::PropertyListFormat::Binary);
  if (!bytes || bytes->size() > kMaximumNotificationSize) return std::nullopt;
  return bytes;
}

std::optional<Notification> DistributedNotificationCenter::decode(const Data& bytes) {
  static constexpr char kMagic[] = "bplist00";
  if (bytes.size() < 8 || bytes.size() > kMaximumNotificationSize ||
      !std::equal(kMagic, kMagic + 8, bytes.begin()))
    return std::nullopt;
  auto plist = platform::foundation::PropertyListSerialization::propertyListWithData(bytes);
  const Value::Dictionary* d = plist ? plist->asDictionary() : nullptr;
  if (!d) return std::nullopt;
  const Value* name = d->find("name");
  if (!name || !name->asString()) return std::nullopt;
  Notification n;
  n.name = *name->asString();
  if (const Value* object = d->find("object")) {
    if (!object->asString()) return std::nullopt;
    n.object = *object->asString();
  }
  if (const Value* userInfo = d->find("userInfo")) {
    if (!userInfo->asDictionary()) return std::nullopt;
    n.userInfo = *userInfo->asDictionary();
  }
  return n;
}

struct DistributedNotificationCenter::Link {
  FileDescriptor socket;
  FileDescriptor wake;
  std::string path;
  std::string directory;
};

void DistributedNotificationCenter::ensureSocketLocked() {
  std::string dir = directory();
  if (link_ && dir == link_->directory) return;
  closeSocketLocked();
  // Anyone may observe and post, as on the platform: a sticky folder open to all.
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
  auto link = std::make_shared<Link>();
  link->directory = dir;
  link->path = dir + "/" + std::to_string(::getpid()) + "-" + randomSuffix();
  sockaddr_un addr;
  if (!fillAddress(link->path, addr))
    throw std::system_error(ENAMETOOLONG, std::generic_category(), link->path);
  link->socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!link->socket) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(link->socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::system_error(errno, std::generic_category(), "bind " + link->path);
  ::chmod(link->path.c_str(), 0666);
  int size = static_cast<int>(kMaximumNotificationSize * 4);
  ::setsockopt(link->socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  link->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!link->wake) {
    ::unlink(link->path.c_str());
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  link_ = link;
  ++readers_;
  std::thread([this, link] {
    readLoop(link);
    std::lock_guard lock(m_);
    if (--readers_ == 0) readersDone_.notify_all();
  }).detach();
}

void DistributedNotificationCenter::closeSocketLocked() {
  if (!link_) return;
  // The reader ends at the wake and closes the descriptors it shares.
  std::uint64_t one = 1;
  (void)!::write(link_->wake.get(), &one, sizeof(one));
  ::unlink(link_->path.c_str());
  link_.reset();
}

void DistributedNotificationCenter::readLoop(const std::shared_ptr<Link>& link) {
  Data buffer(kMaximumNotificationSize + 1);
  for (;;) {
    pollfd fds[2] = {{link->socket.get(), POLLIN, 0}, {link->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::recv(link->socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    auto notification =
        decode(Data(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!notification) {
      notifyLog().error("Ignored a malformed distributed notification (%zd bytes).", n);
      continue;
    }
    deliver(*notification);
  }
}

void DistributedNotificationCenter::deliver(const Notification& notification) {
  std::lock_guard delivery(delivery_);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> targets;
  {
    std::lock_guard lock(m_);
    for (const auto& r : registrations_)
      if (matches(r.name, notification.name) && matches(r.object, notification.object))
        targets.emplace_back(r.id, r.handler);
  }
  for (const auto& [id, handler] : targets) {
    {
      // A handler may remove later ones.
      std::lock_guard lock(m_);
      bool still = false;
      for (const auto& r : registrations_) still = still || r.id == id;
      if (!still) continue;
    }
    try {
      (*handler)(notification);
    } catch (const std::exception& e) {
      notifyLog().fault("Observer of '%{public}@' threw: %{public}@", notification.name, e);
    }
  }
}

void DistributedNotificationCenter::addObserver(const void* observer, Handler handler,
                                                std::optional<std::string> name,
                                                std::optional<std::string> object,
                                                NSNotificationSuspensionBehavior) {
  std::lock_guard lock(m_);
  ensureSocketLocked();
  registrations_.push_back({nextId_++, observer, std::move(name), std::move(object),
                            std::make_shared<Handler>(std::move(handler))});
}

void DistributedNotificationCenter::removeObserver(const void* observer,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& object) {
  // Waits for a delivery in progress on the reader thread (or is part of it).
  std::lock_guard delivery(delivery_);
  std::lock_guard lock(m_);
  std::erase_if(registrations_, [&](const Registration& r) {
    return r.observer == observer && (!name || r.name == name) && (!object || r.object == object);
  });
}

std::size_t DistributedNotificationCenter::postNotificationName(
    const std::string& name, const std::optional<std::string>& object,
    const std::optional<Value::Dictionary>& userInfo, std::uint64_t) {
  auto bytes = encode(Notification{name, object, userInfo});
  if (!bytes) {
    notifyLog().error(
        "Distributed notification '%{public}@' cannot be sent: not a property list or too large.",
        name);
    return 0;
  }
  std::string dir = directory();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> paths;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    paths.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  std::size_t reached = 0;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_un addr;
    if (!fillAddress(path, addr)) continue;
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      // Nobody is bound there any more: the observer's process is gone.
      if (errno == ECONNREFUSED) ::unlink(path.c_str());
      continue;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::send(fd.get(), bytes->data(), bytes->size(), MSG_NOSIGNAL) >= 0) {
        ++reached;
        break;
      }
      if (errno != EAGAIN || attempt == 1) {
        notifyLog().error(
            "Distributed notification '%{public}@' not delivered to %{public}@: %{public}@", name,
            path, std::string(std::strerror(errno)));
        break;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      ::poll(&p, 1, kFullQueueWaitMilliseconds);
    }
  }
  return reached;
}

}  // namespace platform::notify
