/*
 * Carries notifications between processes over Unix datagram sockets in a shared folder. A post
 * encodes one binary property list and sends it without blocking to the sockets it finds there;
 * what a full observer refuses goes to the Backlog, whose own thread sends it later. The first
 * addObserver binds a socket and starts a detached reader thread, which decodes datagrams and
 * calls the matching handlers. m_ guards the registrations and the bound socket, delivery_ lets
 * one delivery run at a time and is taken before m_, and missedMutex_ guards the counts of misses.
 */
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
#include <deque>
#include <random>
#include <system_error>
#include <thread>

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
// Observer sockets whose misses are remembered (for logging once each); beyond, it starts over.
constexpr std::size_t kMaximumRememberedObservers = 4096;

// False when the path and its terminating zero do not fit sun_path: Linux has 108 bytes there, so
// 107 characters are the longest path.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// 16 hex digits, 64 random bits. They keep the socket names of several centers in one process
// apart, since those share the pid.
std::string randomSuffix() {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s += digits[rd() % 16];
  return s;
}

// No filter matches everything. A filter that is set does not match an absent value: one for
// object "o1" skips a notification without an object.
bool matches(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || filter == value;
}

}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  // Lives for the whole process: its thread may still deliver while the process exits.
  static auto* center = new DistributedNotificationCenter();
  return *center;
}

// What full observers could not take yet, sent by a thread of the center as they read on.
struct DistributedNotificationCenter::Backlog {
  // Shared between the map and the snapshot in run(), so that the socket stays open while it is
  // polled without the lock. The queued bytes are shared with the queues of other observers.
  struct Observer {
    FileDescriptor socket;  // connected to the observer, not blocking
    std::deque<std::shared_ptr<const Data>> queue;
  };

  // The thread is moved out under the lock but joined after its release, because run() needs `m`
  // to see `stopping`. Without a backlog ever started there is neither wake nor thread. What is
  // still queued is dropped.
  ~Backlog() {
    std::thread running;
    {
      std::lock_guard lock(m);
      stopping = true;
      if (wake) signal();
      running = std::move(thread);
    }
    if (running.joinable()) running.join();
  }

  // Whether `path` has a backlog; if so `notification` joins it (true in *queued) or, over the
  // bounds, is missed (false).
  bool behind(const std::string& path, const std::shared_ptr<const Data>& notification,
              bool* queued) {
    // Lookup and append happen under one lock; otherwise run() could finish and erase the observer
    // in between, and the notification would be lost in a queue nobody drains.
    std::lock_guard lock(m);
    auto it = observers.find(path);
    if (it == observers.end()) return false;
    *queued = admitLocked(*it->second, notification);
    return true;
  }

  // Starts a backlog for `path` with its connected socket; false when over the bounds.
  bool start(const std::string& path, FileDescriptor socket,
             const std::shared_ptr<const Data>& notification) {
    std::lock_guard lock(m);
    // Another post may have started this backlog since behind() found none. Then its entry and
    // socket are kept, and the socket passed in goes unused.
    auto& slot = observers[path];
    if (!slot) {
      slot = std::make_shared<Observer>();
      slot->socket = std::move(socket);
    }
    bool queued = admitLocked(*slot, notification);
    // Empty only when a new entry was refused for the total of bytes. It is taken out again, so
    // that the map holds just observers with something waiting.
    if (slot->queue.empty()) {
      observers.erase(path);
      return queued;
    }
    // The first backlog starts the thread, with `wake` made before it because run() reads it.
    // Later ones signal, so that a poll already waiting is restarted with the new socket in its
    // set.
    if (!thread.joinable()) {
      wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      thread = std::thread([this] { run(); });
    } else {
      signal();
    }
    return queued;
  }

 private:
  // The caller holds `m`. Bytes are charged per queue although the buffer is shared: 100 KiB
  // waiting for three observers counts as 300 KiB. At the largest size of 128 KiB, one full queue
  // of 64 uses up the whole 8 MiB.
  bool admitLocked(Observer& o, const std::shared_ptr<const Data>& notification) {
    if (o.queue.size() >= DistributedNotificationCenter::kMaximumBacklogPerObserver ||
        bytes + notification->size() > DistributedNotificationCenter::kMaximumBacklogBytes) {
      return false;
    }
    o.queue.push_back(notification);
    bytes += notification->size();
    return true;
  }

  // An eventfd adds up what is written, so several signals before the next read make one wake-up.
  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof(one));
  }

  // Each round copies the waiting observers under the lock, polls without it so that posts are not
  // held up, then takes it again to send.
  void run() {
    for (;;) {
      std::vector<std::pair<std::string, std::shared_ptr<Observer>>> waiting;
      int wakeFd;
      {
        std::lock_guard lock(m);
        if (stopping) return;
        for (auto& [path, o] : observers) waiting.emplace_back(path, o);
        wakeFd = wake.get();
      }
      // Slot 0 is the wake descriptor, so observer i is found at fds[i + 1].
      std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
      for (auto& [path, o] : waiting) fds.push_back({o->socket.get(), POLLOUT, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        // Reading resets the counter; left set, it would make each following poll return at once.
        std::uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof(value));
      }
      std::lock_guard lock(m);
      if (stopping) return;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        // Error events count as well: the send below then finds out whether the observer is gone.
        if (!fds[i + 1].revents) continue;
        auto& [path, o] = waiting[i];
        bool gone = false;
        // Sends in order until the socket refuses. A notification leaves the queue only after its
        // send succeeded, so a refused one stays first for the next round.
        while (!o->queue.empty()) {
          const auto& front = o->queue.front();
          if (::send(o->socket.get(), front->data(), front->size(), MSG_NOSIGNAL | MSG_DONTWAIT) <
              0) {
            // A full socket or a signal keeps the queue for later; other errors give the observer
            // up.
            gone = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            break;
          }
          bytes -= front->size();
          o->queue.pop_front();
        }
        if (gone) {
          // `bytes` is the total for all observers, so what is thrown away must be given back to
          // it.
          for (const auto& d : o->queue) bytes -= d->size();
          o->queue.clear();
        }
        if (o->queue.empty()) {
          // Once the entry is gone, the next post to this path sends directly again. The
          // comparison makes sure that the entry erased is the one just drained.
          auto it = observers.find(path);
          if (it != observers.end() && it->second == o) observers.erase(it);
        }
      }
    }
  }

  // Guards the fields below and the observers' queues, which posts and run() both change.
  std::mutex m;
  std::map<std::string, std::shared_ptr<Observer>> observers;
  // Sum of the sizes in all queues; each push and pop must adjust it.
  std::size_t bytes = 0;
  FileDescriptor wake;
  std::thread thread;
  bool stopping = false;
};

DistributedNotificationCenter::DistributedNotificationCenter(std::optional<std::string> directory)
    : backlog_(std::make_unique<Backlog>()), fixedDirectory_(std::move(directory)) {}

// The readers are detached but use this object, so it must outlive them. The wait releases m_,
// which a reader needs to sign off. Never destroy a center from one of its handlers: that reader
// could not end, and the wait would not either. The Backlog joins its own thread afterwards, as a
// member.
DistributedNotificationCenter::~DistributedNotificationCenter() {
  std::unique_lock lock(m_);
  closeSocketLocked();
  readersDone_.wait(lock, [this] { return readers_ == 0; });
}

std::string DistributedNotificationCenter::directory() const {
  if (fixedDirectory_) return *fixedDirectory_;
  // Only named here: an observer makes the folders (ensureSocketLocked); a post into a folder
  // that does not exist reaches nobody and makes nothing.
  return platform::sys::path("/var/run/orvane/notify");
}

// An absent object or user info is left out, which decode() reads back as nil. Gives nothing when
// the content is no property list or the result exceeds 128 KiB, the bound decode() applies too.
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

// Other processes can send arbitrary bytes to the socket, so the size and the binary header are
// checked before parsing. The name is required; an object or user info of the wrong type rejects
// the whole notification instead of being skipped.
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

// Held by the center and by its reader thread. The descriptors close with the last holder, so the
// reader does not poll a number that was closed and reused.
struct DistributedNotificationCenter::Link {
  FileDescriptor socket;
  FileDescriptor wake;
  std::string path;
  std::string directory;
};

// The caller holds m_. Does nothing while the socket is in the right folder; when the root has
// changed, it closes the old one and binds anew, and the registrations carry over. link_ is set
// only at the end, so a throw leaves the center without a socket and the next addObserver tries
// again.
void DistributedNotificationCenter::ensureSocketLocked() {
  std::string dir = directory();
  if (link_ && dir == link_->directory) return;
  closeSocketLocked();
  if (!fixedDirectory_) platform::sys::runtimeDirectory();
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
  // Asks for room for four of the largest datagrams, 524288 bytes; the kernel may grant less.
  int size = static_cast<int>(kMaximumNotificationSize * 4);
  ::setsockopt(link->socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  link->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The socket file exists since bind and must go before the throw, or posts would keep finding
  // it.
  if (!link->wake) {
    ::unlink(link->path.c_str());
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  link_ = link;
  // Counted before the thread starts, so that the destructor also waits for a reader that has not
  // run yet.
  ++readers_;
  std::thread([this, link] {
    readLoop(link);
    std::lock_guard lock(m_);
    // Notified with m_ held, so that the destructor cannot go on and destroy the condition
    // variable during the call.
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
  // One byte above the limit: a longer datagram is cut to 131073 bytes, which decode() refuses by
  // size instead of parsing a truncated list.
  Data buffer(kMaximumNotificationSize + 1);
  for (;;) {
    pollfd fds[2] = {{link->socket.get(), POLLIN, 0}, {link->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake goes first, so datagrams still unread when the socket is closed are not delivered.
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

// Copies the matching handlers under m_ and calls them without it, so that a handler may add,
// remove or post. delivery_ is recursive for the same reason, and it keeps an old reader and its
// successor from running handlers together after a change of folder. The shared pointer keeps a
// handler alive that removes its own registration.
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
      // Compared by id, not by observer: one that was removed and added again is a new
      // registration and first sees the next notification.
      bool still = false;
      for (const auto& r : registrations_) still = still || r.id == id;
      if (!still) continue;
    }
    try {
      (*handler)(notification);
    } catch (const std::exception& e) {
      // The remaining targets are still called.
      notifyLog().fault("Observer of '%{public}@' threw: %{public}@", notification.name, e);
    }
  }
}

void DistributedNotificationCenter::addObserver(const void* observer, Handler handler,
                                                std::optional<std::string> name,
                                                std::optional<std::string> object,
                                                NSNotificationSuspensionBehavior) {
  std::lock_guard lock(m_);
  // Before the registration is stored, so that a throw leaves none behind.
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
    // An absent name or object leaves that part open; when both are given, both must be equal. The
    // socket stays bound even when no registration remains.
    return r.observer == observer && (!name || r.name == name) && (!object || r.object == object);
  });
}

// True for the first miss of a path, when the old count is 0. After the map was cleared at 4096
// paths an observer can be reported once more; missed_ keeps its total.
bool DistributedNotificationCenter::countMissed(const std::string& path) {
  std::lock_guard lock(missedMutex_);
  ++missed_;
  if (missedByObserver_.size() >= kMaximumRememberedObservers) missedByObserver_.clear();
  return missedByObserver_[path]++ == 0;
}

void DistributedNotificationCenter::forgetObserverSocket(const std::string& path) {
  std::lock_guard lock(missedMutex_);
  missedByObserver_.erase(path);
}

std::uint64_t DistributedNotificationCenter::missedNotifications() const {
  std::lock_guard lock(missedMutex_);
  return missed_;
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
  // Listed in full before sending, as the loop below may remove entries from this folder.
  std::vector<std::string> paths;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    paths.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  std::size_t reached = 0;
  // One buffer for all observers; the backlogs share it with the drain thread, so it is const.
  auto shared = std::make_shared<const Data>(std::move(*bytes));
  auto missedBy = [&](const std::string& path) {
    if (countMissed(path)) {
      notifyLog().error(
          "Distributed notification observer %{public}@ does not keep up; it misses "
          "notifications (first: '%{public}@').",
          path, name);
    }
  };
  for (const auto& path : paths) {
    struct stat st {};
    // lstat does not follow symbolic links, so in this folder open to all only real sockets are
    // sent to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Behind what this observer has not taken yet, so that it gets them in order.
    bool queued = false;
    if (backlog_->behind(path, shared, &queued)) {
      if (queued) {
        ++reached;
      } else {
        missedBy(path);
      }
      continue;
    }
    sockaddr_un addr;
    if (!fillAddress(path, addr)) continue;
    // Connected rather than addressed per send: if the observer is full, the backlog takes over
    // this socket and polls it for room at that peer.
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      // Nobody is bound there any more: the observer's process is gone.
      if (errno == ECONNREFUSED) {
        ::unlink(path.c_str());
        forgetObserverSocket(path);
      }
      continue;
    }
    // Never waits: the socket does not block; what a full observer cannot take now waits in
    // the backlog, within its bounds.
    if (::send(fd.get(), shared->data(), shared->size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      ++reached;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (backlog_->start(path, std::move(fd), shared)) {
        ++reached;
      } else {
        missedBy(path);
      }
    } else {
      // Not part of missedNotifications(), which counts full observers only.
      notifyLog().error(
          "Distributed notification '%{public}@' not delivered to %{public}@: %{public}@", name,
          path, std::string(std::strerror(errno)));
    }
  }
  return reached;
}

}  // namespace platform::notify
