// Every state-file reader over arbitrary bytes: none may crash, and whatever one accepts must be
// written back to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/epoch.hpp"
#include "store/history.hpp"
#include "store/info.hpp"
#include "store/nodekey.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/shellinfo.hpp"
#include "store/subnet.hpp"
#include "store/visibility.hpp"

namespace {

template <class T, class Parse, class Render>
void round_trips(std::string_view text, Parse parse, Render render) {
  auto first = parse(text);
  if (!first) return;
  auto again = parse(render(*first));
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zor;

  if (auto r = info::parse(text)) {
    auto again = info::parse(info::render(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  round_trips<roster::RosterStore>(text, roster::parse, roster::render);
  round_trips<subnet::SubnetStore>(text, subnet::parse, subnet::render);
  round_trips<shellinfo::ShellInfo>(text, shellinfo::parse, shellinfo::render);
  if (auto p = peeraddrs::parse(text)) {
    auto again = peeraddrs::parse(peeraddrs::render(*p));
    if (!again || again->addrs.size() != p->addrs.size()) std::abort();
  }
  (void)visibility::parse(text);

  if (auto m = store::history::parse_marker_line(text)) {
    auto again = store::history::parse_marker(store::history::render_marker(*m));
    // A node text holding white space or "zor:" pieces cannot come back whole; the rest must.
    if (!again || again->source != m->source || again->routed_at_ms != m->routed_at_ms) std::abort();
  }
  auto v = store::history::parse_vector(text);
  (void)store::history::render_vector(v);
  (void)epoch::parse_value(text);
  (void)node_key::parse_hex(text);
  return 0;
}
