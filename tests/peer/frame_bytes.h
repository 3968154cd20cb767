// Whole frames as bytes, for tests that write them to a stream by hand
// (the program itself appends frames into a reused buffer).
#pragma once

#include <string>
#include <string_view>

#include "peer/frame.h"

namespace tandemoor::proto {

template <WireBody T>
Result<std::string> EncodeFrame(std::string_view type, const T& body) {
  std::string out;
  TRY(AppendFrame(out, type, body));
  return out;
}

}  // namespace tandemoor::proto
