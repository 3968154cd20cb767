// What the application asks of the shell it runs in, besides serving the
// page: UI events, the native file-open dialog and quitting. Start-up fills
// these in once; afterwards they are only read.
#pragma once

#include <functional>
#include <string>

#include "app/env.h"
#include "base/error.h"
#include "shell/shell.h"

namespace tandemoor {

struct ShellHooks {
  EmitFn emit;
  // The chosen path, empty text when cancelled. Unset: no dialog here.
  std::function<Result<std::string>(const FileDialogOptions&)> openFileDialog;
  // Ends the shell's run. Unset: nothing to end.
  std::function<void()> quit;

  // The hooks of a running shell.
  static ShellHooks For(Shell& shell) {
    return ShellHooks{
        [&shell](std::string_view name, const nlohmann::ordered_json& v) { shell.Emit(name, v); },
        [&shell](const FileDialogOptions& o) { return shell.OpenFileDialog(o); },
        [&shell] { shell.Quit(); },
    };
  }
};

}  // namespace tandemoor
