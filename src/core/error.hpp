// Errors are values: a text, an optional chain of causes, an identity for
// fixed error values and an optional typed payload.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zm {

class Error {
 public:
  explicit Error(std::string text, std::vector<Error> causes = {});

  // A fixed error value; copies compare identical through Is.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // An error carrying a typed payload that As<T> finds through the chain.
  template <class T>
  static Error Typed(T payload, std::string text, std::vector<Error> causes = {}) {
    Error e(std::move(text), std::move(causes));
    e.node_->payload = std::make_shared<T>(std::move(payload));
    e.node_->payloadType = &typeid(T);
    return e;
  }

  const std::string& Text() const { return node_->text; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this error or any error in its chain is target itself.
  bool Is(const Error& target) const;

  template <class T>
  const T* As() const {
    if (node_->payloadType && *node_->payloadType == typeid(T))
      return static_cast<const T*>(node_->payload.get());
    for (const auto& c : node_->causes)
      if (const T* p = c.As<T>()) return p;
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline Result<void> Ok() { return {}; }

// "context: cause", keeping cause in the chain.
Error Wrap(std::string_view context, const Error& cause);

namespace detail {
inline void collectCauses(std::vector<Error>& out, const Error& e) { out.push_back(e); }
template <class T>
void collectCauses(std::vector<Error>&, const T&) {}
}  // namespace detail

// Formats the text; every Error argument becomes a cause of the result.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  std::vector<Error> causes;
  (detail::collectCauses(causes, args), ...);
  return Error(fmt::format(f, std::forward<A>(args)...), std::move(causes));
}

// Errors the Go-like cancellable scope ends with.
inline const Error ErrCanceled = Error::Sentinel("действие отменено");
inline const Error ErrDeadlineExceeded = Error::Sentinel("время ожидания истекло");

}  // namespace zm

template <>
struct fmt::formatter<zm::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zm::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
