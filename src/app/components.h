// The feature components of one node, made together: each holds its share
// of the exported operations and its handlers of hub events. The App owns
// one set; the feature tests make theirs the same way, so that what they
// test is what the program runs.
#pragma once

#include <functional>
#include <string>

#include "app/booths.h"
#include "app/dialer.h"
#include "app/env.h"
#include "app/messaging.h"
#include "app/outbox.h"
#include "app/peers.h"
#include "app/prefs.h"
#include "app/presence.h"
#include "app/shell_hooks.h"
#include "app/slings.h"
#include "app/twin.h"

namespace tandemoor {

struct Components {
  // stateWord: the application's current state ("ready", ...); burn:
  // closes everything, removes the data directory and quits. `hooks` is
  // read when a component needs the shell (a file dialog) and must outlive
  // the components.
  Components(AppEnv& env, const ShellHooks& hooks, std::function<std::string()> stateWord,
             std::function<void()> burn);
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  Twin twin;      // first: messaging and booths relay through it
  Outbox outbox;  // before everything that sends through it (published in env)
  Peers peers;
  Presence presence;
  Slings slings;
  Prefs prefs;
  Messaging messaging;
  Booths booths;
  Dialer dialer;  // last: dials through peers, poked by the outbox
};

}  // namespace tandemoor
