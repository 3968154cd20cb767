// The native window: a Shell made of GTK 3 and WebKitGTK. Only the programs
// that link the window library (tandemoor-window and the window tests) see
// this; every other one has browser mode alone.
#pragma once

#include <memory>

#include "base/error.h"
#include "shell/shell.h"

namespace tandemoor {

// Run it on the thread that created it, normally the main thread; fails when
// the display cannot be opened.
Result<std::unique_ptr<Shell>> NewWindowShell(ShellOptions opts);

}  // namespace tandemoor
