#pragma once

// The walk of the installer's window without a user: the pages the installer shows are read
// from its log (each page change is a debug line of the installer), every page that stays on
// the screen long enough to be drawn is saved as a PNG of what the screen shows, and the button
// a user would press is pressed through the display (the introduction's "Install", the
// summary's "Quit"; an alert's default button with Return).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "standins/Demo/Process.h"
#include "standins/Demo/Screen.h"

namespace standins::demo {

struct WindowWalk {
  struct Page {
    int number = -1;
    std::string name;           // "introduction", "downloading", ...; "alert" for an alert
    std::filesystem::path png;  // empty when the page went by before it could be saved
  };
  std::vector<Page> pages;  // in the order shown
  std::string problem;      // why the walk stopped early, empty when it reached its end
};

// The file name of a page ("introduction", ... ), "page-<n>" for one it does not know.
std::string installerPageName(int page);

// The page numbers named in the installer's log text, in order.
std::vector<int> installerPagesInLog(const std::string& text);

// Walks the installer's window on `screen` until the installer ends (after its summary's "Quit")
// or `bound` passes. PNGs go to `pagesFolder` as "<nn>-<name>.png"; `pageSaved` (may be empty)
// is called with each page's number once its PNG is written.
WindowWalk walkInstallerWindow(Screen& screen, Process& installer,
                               const std::filesystem::path& installerLog,
                               const std::filesystem::path& pagesFolder,
                               std::chrono::milliseconds bound,
                               const std::function<void(int page)>& pageSaved = {});

}  // namespace standins::demo
