// Where the data folder is, and the checks that make it this user's alone
// before anything is read from or written into it.
#pragma once

#include <string>

#include "base/error.h"

namespace tandemoor {

// "tandemoor-data" beside the running executable when that is a copy of
// the user's own (see DefaultDataDirFor), or the relative path
// "tandemoor-data" when the executable's path cannot be found.
std::string DefaultDataDir();
// The rule behind it. A folder beside the program only for a copy of the
// user's own: the program's folder is not under /usr and belongs to this
// user, and "tandemoor-data" exists there or can be made there. An installed
// copy (under /usr, or in a folder of someone else's) never uses one: root
// running it once would make a folder there that every other user is then
// refused. Otherwise $XDG_DATA_HOME/tandemoor, else ~/.local/share/tandemoor.
std::string DefaultDataDirFor(const std::string& exeDir, const char* xdgDataHome, const char* home);
// TANDEMOOR_DIR when set and not empty, else DefaultDataDir().
std::string ResolveDataDir();

// Makes the data folder when it is missing (owner-only), then refuses it,
// and the folders below it that are filled from outside (received files in
// "catch", the page's uploads in "staging"), unless each is this user's
// alone (CheckPrivateDir). The folders below may be missing: they are made
// later, inside the checked data folder.
Status CheckDataFolders(const std::string& dataDir);

}  // namespace tandemoor
