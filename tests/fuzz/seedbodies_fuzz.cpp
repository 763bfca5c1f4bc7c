// Roster-row and seed-push bodies of the seed-proof exchange from arbitrary bytes: the readers must
// fail cleanly, and whatever they accept must write out as a body that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "daemon/peer/seedproofx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zor::seedproofx;
  std::span<const uint8_t> body(data, size);
  if (auto rows = decode_roster_rows(body)) {
    if (decode_roster_rows(encode_roster_rows(*rows)) != rows) std::abort();
  }
  if (auto pushes = decode_seed_pushes(body)) {
    if (decode_seed_pushes(encode_seed_pushes(*pushes)) != pushes) std::abort();
  }
  return 0;
}
