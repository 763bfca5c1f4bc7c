#include "daemon/core/publish.hpp"

#include <algorithm>
#include <limits>

#include "store/info.hpp"
#include "store/perch.hpp"

namespace zor::broker {

namespace {

template <class F>
void with_perch(std::string_view endpoint, F&& update) {
  if (endpoint.empty()) return;
  auto dir = perch::perch_dir(endpoint);
  if (!dir) return;
  (void)update(*dir);
}

}  // namespace

void publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by) {
  with_perch(endpoint, [&](const perch::fs::path& dir) {
    return info::set_driven_by(dir, by ? std::optional<std::string_view>(*by) : std::nullopt);
  });
}

void publish_viewer_count(std::string_view endpoint, uint64_t count) {
  auto n = static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  with_perch(endpoint, [&](const perch::fs::path& dir) { return info::set_viewer_count(dir, n); });
}

void publish_input_backpressure(std::string_view endpoint, bool on) {
  with_perch(endpoint, [&](const perch::fs::path& dir) { return info::set_input_backpressure(dir, on); });
}

}  // namespace zor::broker
