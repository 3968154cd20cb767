/*
 * Turns event kinds into log names by using the enum's value as a table index, so a kind added or
 * moved there needs the same change here.
 */
#include "peer/hub_event.h"

#include <array>
#include <ostream>

namespace tandemoor {

namespace {

// In the order of HubEventKind.
constexpr std::array<std::string_view, kHubEventKinds> kKindTexts = {
    "info",          "connect",         "disconnect",      "message",        "message-edit",
    "message-delete", "message-pin",    "message-reaction", "peer-status",   "booth-invited",
    "notepad-updated", "showtime-started", "showtime-state", "showtime-ended", "twin-synced-message",
    "sling-started", "sling-progress",  "sling-completed", "sling-failed",    "message-receipt",
    "outbox-mark",
};

}  // namespace

std::string_view KindText(HubEventKind k) {
  auto i = static_cast<size_t>(k);
  // Count (21) is past the table's end and gives "unknown"; a text missing at the table's end
  // still compiles and gives an empty name.
  return i < kKindTexts.size() ? kKindTexts[i] : std::string_view("unknown");
}

std::ostream& operator<<(std::ostream& os, HubEventKind k) { return os << KindText(k); }

}  // namespace tandemoor
