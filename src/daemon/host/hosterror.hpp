// The error of an agent-host module: one of the system's fixed one-line texts, read with message().
// Each module names its own instance (lifecycle::HostError, resting::RestError, ...), so a result
// says whose failure it carries; one module's error passes on as another's with its text unchanged,
// as the live host hands rest-state failures through. A value type: no thread rules of its own.
#pragma once

#include <string>
#include <utility>

namespace zor::hosterror {

template <class Module>
class HostError {
 public:
  // Implicit: every failure of these modules is made from its text.
  HostError(std::string text) : text_(std::move(text)) {}
  template <class Other>
  HostError(const HostError<Other>& other) : text_(other.message()) {}

  const std::string& message() const { return text_; }
  bool operator==(const HostError&) const = default;

 private:
  std::string text_;
};

}  // namespace zor::hosterror
