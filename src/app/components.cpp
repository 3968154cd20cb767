#include "app/components.h"

#include <utility>

namespace tandemoor {

Components::Components(AppEnv& env, const ShellHooks& hooks, std::function<std::string()> stateWord,
                       std::function<void()> burn)
    : twin(env),
      peers(env, std::move(stateWord)),
      presence(env),
      slings(env, hooks),
      prefs(env, std::move(burn)),
      messaging(env, twin),
      booths(env, twin) {}

}  // namespace tandemoor
