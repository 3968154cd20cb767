/*
 * Builds the feature components of one node and links them: the outbox pokes the dialer, which
 * connects through peers.
 */
#include "app/components.h"

#include <utility>

namespace tandemoor {

Components::Components(AppEnv& env, const ShellHooks& hooks, std::function<std::string()> stateWord,
                       std::function<void()> burn)
    : twin(env),
      outbox(env),
      peers(env, std::move(stateWord)),
      presence(env),
      slings(env, hooks),
      prefs(env, std::move(burn)),
      messaging(env, twin),
      booths(env, twin),
      dialer(env, [this](const std::string& peer) { return peers.Connect(peer); }) {
  outbox.onWaiting = [this](const std::string& peer) { dialer.Poke(peer); };
  // Stored only after onWaiting is set, so whoever loads the pointer finds the callback in place.
  env.outbox.store(&outbox, std::memory_order_release);
}

}  // namespace tandemoor
