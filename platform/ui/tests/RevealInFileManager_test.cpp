// revealInFileManager against a file manager of our own on a private session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TempRoot.h"
#include "platform/ui/Resources.h"

// POSIX leaves the declaration of environ to the program. The test passes it to posix_spawn so
// that the daemon runs with the test's own environment.
extern char** environ;

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// GDBus checks incoming calls against this description, so call() can unpack ShowItems as an array
// of strings and one string without checking the types itself.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// The file manager: owns org.freedesktop.FileManager1 and records what it was asked to show.
class FileManager {
 public:
  // Blocks until run() has reported on its own thread, so ok() is settled and the name is already
  // owned, or has failed, when the constructor returns.
  explicit FileManager(std::string address) : address_(std::move(address)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.get();
  }
  // The order matters: stop_ is set before the wakeup, or run() could go back to blocking in its
  // iteration. The context is released after the join, because the thread uses it to the end.
  ~FileManager() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Runs on thread_, while shown() is called from the test's thread, which is why both take
  // mutex_.
  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FileManager*>(data);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      // The "as" part yields an iterator that must be freed below. "&s" borrows the string from
      // parameters, so each URI is copied into shown_ before the call ends.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const char* uri = nullptr;
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.push_back(uri);
      g_variant_iter_free(uris);
    }
    // A null value answers with an empty tuple. The answer goes out after the URIs are recorded,
    // so a caller that waits for it will find them in shown().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run(std::promise<bool>& ready) {
    // GDBus delivers an object's calls on the context that was the thread's default at
    // registration, so this push has to come before the object is registered.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    bool registered = false;
    if (bus && node) {
      static const GDBusInterfaceVTable vtable = {&FileManager::call, nullptr, nullptr, {}};
      registered = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                     node->interfaces[0], &vtable, this, nullptr,
                                                     nullptr) != 0;
      // The name is requested after the object is registered, so that a call arriving as soon as
      // the name is owned finds its object. The 4 is D-Bus's do-not-queue flag: a name already
      // taken fails at once.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      // Stays 0 when the call fails, which is not 1, so a missing reply counts as not registered.
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      registered = registered && result == 1;  // primary owner
    }
    // Reported on failure too, since the constructor waits for it. The loop then sleeps in each
    // iteration until a message or the destructor's wakeup arrives.
    ready.set_value(registered);
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::string address_;
  // Made with the object and not in run(), so the destructor can wake it even when the bus could
  // not be reached.
  GMainContext* context_ = g_main_context_new();
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::string> shown_;
  std::thread thread_;
};

TEST(RevealInFileManager, AsksTheSessionsFileManagerToShowTheFile) {
  if (access(kDaemon, X_OK) != 0) GTEST_SKIP() << "no " << kDaemon << " to run a session bus";
  platform::testing::TempRoot root;
  // A private bus with its socket under the temporary root. The policy opens sending, receiving
  // and owning names to every client, so the file manager can claim its name.
  const auto config = root.writeFile(
      "/bus.conf",
      "<busconfig><type>session</type><listen>unix:path=" + root.path("/bus").string() +
          "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\""
          "/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon prints its address to descriptor 1, which becomes the pipe's write end.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string configArg = "--config-file=" + config.string();
  const char* argv[] = {kDaemon, configArg.c_str(), "--nofork", "--print-address=1", nullptr};
  pid_t daemon = -1;
  ASSERT_EQ(posix_spawn(&daemon, kDaemon, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the read loop below sees end of file if the daemon dies
  // without printing an address. Otherwise it would wait forever.
  close(out[1]);
  std::string address;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
  close(out[0]);
  // Ends the daemon on every way out of the test, failed assertions included, and waits for it so
  // that no zombie remains.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{daemon};
  ASSERT_FALSE(address.empty()) << "the bus daemon gave no address";
  // GIO finds the session bus through this variable, so it must be set before revealInFileManager
  // connects.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The space in the name makes the test cover escaping: the URI has to end in "report%201.txt".
  const auto file = root.writeFile("/Downloads/report 1.txt", "x");
  {
    // The inner block ends the file manager while its bus is still running.
    FileManager manager(address);
    ASSERT_TRUE(manager.ok());
    std::string error;
    EXPECT_TRUE(platform::ui::revealInFileManager(file.string(), &error)) << error;
    GFile* gfile = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(gfile);
    EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
    g_free(uri);
    g_object_unref(gfile);
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
