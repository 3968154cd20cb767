// The checks that make the data folder this user's alone before anything is
// read from or written into it.
#pragma once

#include <string>

#include "base/error.h"

namespace tandemoor {

// Makes the data folder when it is missing (owner-only), then refuses it,
// and the folders below it that are filled from outside (received files in
// "catch", the page's uploads in "staging"), unless each is this user's
// alone (CheckPrivateDir). The folders below may be missing: they are made
// later, inside the checked data folder.
Status CheckDataFolders(const std::string& dataDir);

}  // namespace tandemoor
