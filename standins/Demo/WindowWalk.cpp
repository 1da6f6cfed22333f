#include "standins/Demo/WindowWalk.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace standins::demo {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The pages of the installer's window (its page numbers).
constexpr int kIntroduction = 0;
constexpr int kSummary = 3;
constexpr int kRegistration = 7;

// The main button's centre in the window's content (620 x 500; the button at x 500, y 454,
// 100 x 32), counted from the content's bottom-right corner so that a title bar GTK may draw
// above the content does not move it.
constexpr int kContentWidth = 620, kContentHeight = 500;
constexpr int kButtonX = 550, kButtonY = 470;

// The page's title in the window's content (the status view's title label; the busy indicator
// beside it is outside this strip, so its turning does not count as a new title).
constexpr int kTitleX = 36, kTitleY = 128, kTitleWidth = 500, kTitleHeight = 28;

// How long the walk waits for drawing at a time before it looks again (a bound, not a wait for
// anything in particular).
constexpr milliseconds kDrawingBound{500};
// The first page is saved once drawn and then unchanged for kQuiet, or after kFirstPageBound
// without drawing (it was drawn before the walk read its line).
constexpr milliseconds kQuiet{300};
constexpr milliseconds kFirstPageBound{3000};
// A later page is saved once its title differs from the last saved page's; after this long it is
// saved as it stands.
constexpr milliseconds kPageDrawingBound{60000};
// An alert's window is saved once it has been drawn and then stayed unchanged for kQuiet.
constexpr milliseconds kAlertDrawingBound{3000};
// How long the walk lets a page be before it presses again or, on the registration page, quits
// as a user would.
constexpr milliseconds kPressAgainAfter{10000};
constexpr milliseconds kRegistrationPatience{30000};

// Reads what a file gained since the last call.
class LogFollower {
 public:
  explicit LogFollower(fs::path file) : file_(std::move(file)) {}
  std::string more() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset_));
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    // Only whole lines: the rest waits for its line end.
    const auto end = text.rfind('\n');
    if (end == std::string::npos) return {};
    text.resize(end + 1);
    offset_ += text.size();
    return text;
  }

 private:
  fs::path file_;
  std::size_t offset_ = 0;
};

}  // namespace

std::string installerPageName(int page) {
  static const char* const kNames[] = {"introduction",
                                       "downloading",
                                       "installing",
                                       "summary",
                                       "system-check",
                                       "configuration-check",
                                       "installed-products-check",
                                       "registration",
                                       "folder-security-check",
                                       "products-check"};
  if (page >= 0 && page < 10) return kNames[page];
  return "page-" + std::to_string(page);
}

std::vector<int> installerPagesInLog(const std::string& text) {
  // "<0x...>[OVNOrvaneBootstrapAppDelegate.setCurrentProgressViewState:] (4)"
  static const std::string kMarker = ".setCurrentProgressViewState:] (";
  std::vector<int> pages;
  for (auto at = text.find(kMarker); at != std::string::npos;
       at = text.find(kMarker, at + kMarker.size())) {
    const auto start = at + kMarker.size();
    const auto close = text.find(')', start);
    if (close == std::string::npos || close == start || close - start > 9) continue;
    const std::string digits = text.substr(start, close - start);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pages.push_back(std::stoi(digits));
  }
  return pages;
}

WindowWalk walkInstallerWindow(Screen& screen, Process& installer, const fs::path& installerLog,
                               const fs::path& pagesFolder, milliseconds bound,
                               const std::function<void(int page)>& onSaved) {
  WindowWalk walk;
  LogFollower log(installerLog);
  const auto until = steady_clock::now() + bound;
  int page = -1;          // the page the log names last
  bool pageSaved = true;  // whether it has been saved (or went by)
  int pressedOn = -1;     // the page the main button was last pressed on
  auto pressedAt = steady_clock::now();
  auto pageSince = steady_clock::now();
  std::set<unsigned long> alertsAnswered;
  int saved = 0;
  const pid_t pid = installer.pid();

  const auto fileFor = [&](const std::string& name) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", ++saved);
    return pagesFolder / (prefix + name + ".png");
  };
  const auto follow = [&] {
    const auto pages = installerPagesInLog(log.more());
    // A line for the page already shown changes nothing (the installer logs it and returns).
    for (int p : pages) {
      if (p == page) continue;
      if (!pageSaved) walk.pages.push_back({page, installerPageName(page), {}});
      page = p;
      pageSaved = false;
      pageSince = steady_clock::now();
    }
  };
  // The page's title, as the screen shows it.
  std::vector<std::uint32_t> lastTitle;
  const auto title = [&](const Screen::Frame& window) {
    return screen.pixels(window.x + window.width - kContentWidth + kTitleX,
                         window.y + window.height - kContentHeight + kTitleY, kTitleWidth,
                         kTitleHeight);
  };
  const auto press = [&](const Screen::Frame& window) {
    screen.click(window, window.width - kContentWidth + kButtonX,
                 window.height - kContentHeight + kButtonY);
    pressedOn = page;
    pressedAt = steady_clock::now();
  };

  while (steady_clock::now() < until) {
    if (installer.wait(milliseconds(0))) return walk;  // it ended
    follow();
    const auto windows = screen.windowsOf(pid);
    if (windows.empty()) {
      screen.waitForDrawing(kDrawingBound);
      continue;
    }
    // An alert (or sheet) is a second top-level window of the installer.
    bool alertUp = false;
    for (std::size_t i = 1; i < windows.size(); ++i) {
      if (alertsAnswered.count(windows[i].window)) continue;
      alertUp = true;
      // A window just shown is cleared first and drawn a moment later.
      screen.waitUntilDrawnAndQuiet(windows[i], kQuiet, kAlertDrawingBound);
      const auto png = fileFor("alert");
      std::string why;
      if (!screen.capture(screen.windowsOf(pid), png.string(), &why)) {
        walk.problem = "saving the alert: " + why;
        return walk;
      }
      walk.pages.push_back({-1, "alert", png});
      screen.pressReturn(windows[i]);
      alertsAnswered.insert(windows[i].window);
    }
    if (alertUp) continue;
    if (page >= 0 && !pageSaved) {
      const int before = page;
      if (lastTitle.empty()) {
        // The first page saved: the drawing after its line shows it, or it was drawn before and
        // stays as it is.
        screen.forgetDrawing();
        screen.waitUntilDrawnAndQuiet(windows[0], kQuiet, kFirstPageBound);
      } else if (title(windows[0]) == lastTitle &&
                 steady_clock::now() - pageSince < kPageDrawingBound) {
        // Not drawn yet: a page's handler may take a while (the download page's starts the
        // daemon) before the window shows its title, which differs from the last page's.
        screen.waitForDrawing(kDrawingBound, &windows[0]);
        continue;
      }
      follow();
      if (page != before) continue;  // it went by: the next one is on the screen now
      const auto png = fileFor(installerPageName(page));
      std::string why;
      if (!screen.capture(screen.windowsOf(pid), png.string(), &why)) {
        walk.problem = "saving the " + installerPageName(page) + " page: " + why;
        return walk;
      }
      walk.pages.push_back({page, installerPageName(page), png});
      lastTitle = title(windows[0]);
      pageSaved = true;
      if (onSaved) onSaved(page);
      if (page == kIntroduction || page == kSummary) {
        press(windows[0]);
      }
      continue;
    }
    const auto now = steady_clock::now();
    if ((page == kIntroduction || page == kSummary) && pressedOn == page &&
        now - pressedAt > kPressAgainAfter) {
      press(windows[0]);  // the first press came before the button took it
    } else if (page == kRegistration && pressedOn != page &&
               now - pageSince > kRegistrationPatience) {
      press(windows[0]);  // a user leaves the registration wait with "Quit"
    }
    screen.waitForDrawing(kDrawingBound);
  }
  walk.problem = "the installer did not end within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                 " s; the last page: " + installerPageName(page);
  return walk;
}

}  // namespace standins::demo
