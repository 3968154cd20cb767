// The shell shows the page and connects it to the application: it runs
// until closed, calls the application's start-up and shut-down callbacks,
// carries the page's calls to the registered operations and the
// application's UI events to the page, offers a file-open dialog and quits
// on request. Two shells share the web bridge: a native window, and
// browser mode (no window; the page is opened in a local browser). The
// window lives in window/, a library of its own.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "shell/bridge.h"
#include "shell/file_tree.h"
#include "shell/operations.h"

namespace tandemoor {

class Shell;

struct WindowOptions {
  std::string title = "Tandemoor";
  int width = 1100;
  int height = 750;
  int minWidth = 720;
  int minHeight = 480;
  struct {
    unsigned char r = 18, g = 18, b = 22;
    double a = 1;
  } background;
};

struct ShellOptions {
  WindowOptions window;
  // The data directory: the shell keeps its own files there (the window's
  // web data, and browser-mode uploads under "staging").
  std::string dataDir;
  FileTree assets;                               // the page tree, served at "/"
  std::shared_ptr<const Operations> operations;  // what the page may call
  CatchHandler catchHandler;                     // every other request
  // Called once the page can be shown, with a context that stays valid
  // until the shell has shut down; the shell is the one to emit through.
  std::function<void(Shell&, const Context&)> startup;
  // Called once when the shell is closing, before Run returns.
  std::function<void()> shutdown;
  // Where browser mode prints the page's address (standard output if null).
  std::FILE* out = nullptr;
  // Makes the native window; unset in a program built without one.
  std::function<Result<std::unique_ptr<Shell>>(ShellOptions)> windowShell;
};

struct FileDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Serves until closed or Quit; then calls shutdown and returns. Runs once.
  virtual Status Run() = 0;
  // Delivers a named UI event with one value to the page.
  virtual void Emit(std::string_view name, const nlohmann::ordered_json& value) = 0;
  // The path the user chose; empty text when the dialog was cancelled.
  virtual Result<std::string> OpenFileDialog(const FileDialogOptions& opts) = 0;
  // Ends Run. Safe from any thread, also from inside a call of the page.
  virtual void Quit() = 0;
};

// The bridge both shells serve the page through: the page tree, the
// operations and the catch handler of opts; uploads go to stagingDir
// (empty: refused).
BridgeOptions BridgeOptionsFor(const ShellOptions& opts, std::string stagingDir);

// Where browser-mode uploads of the data directory go, one folder each.
std::string StagingDir(const std::string& dataDir);

// Browser mode: no window. Serves the page until SIGINT, SIGTERM or Quit,
// printing and logging its address.
std::unique_ptr<Shell> NewBrowserShell(ShellOptions opts);

// Whether this run asks for the window: TANDEMOOR_UI=window, or no
// TANDEMOOR_UI and a display present.
bool WindowWanted();

// The shell for this run: TANDEMOOR_UI=browser|window forces one; otherwise
// the window when opts.windowShell is set and a display is present, else
// browser mode.
Result<std::unique_ptr<Shell>> NewShell(ShellOptions opts);

}  // namespace tandemoor
