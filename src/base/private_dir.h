// Folders that hold this user's private data (the data folder and the
// folders below it) must be this user's alone: a folder that another local
// user owns, or may write to, lets that user replace what is in it with
// links to the victim's files or read what is stored there.
#pragma once

#include <string>

#include "base/error.h"
#include "base/sys.h"

namespace tandemoor {

// Refuses `path` unless it is a folder owned by this user that neither its
// group nor others may write to. A symbolic link is followed, but only when
// the link itself belongs to this user (or to root); a missing folder is an
// error. The error text names the folder and says what is wrong and how to
// fix it.
Status CheckPrivateDir(const std::string& path);

// The same checks, made on the folder that was opened: the descriptor
// (O_PATH, for the *at calls) stays on that folder whatever later happens
// to the path, so a link swapped after the check leads nowhere. Callers
// that keep using a folder open it once here and reach everything inside
// through the descriptor.
Result<int> OpenPrivateDir(const std::string& path);

}  // namespace tandemoor
