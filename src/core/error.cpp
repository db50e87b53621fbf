/*
 * Builds error nodes and searches their cause chains; copies of an Error share one node, and that
 * shared node is what gives an error its identity.
 */
#include "core/error.hpp"

namespace zm {

Error::Error(std::string text, std::vector<Error> causes) : node_(std::make_shared<Node>()) {
  node_->text = std::move(text);
  node_->causes = std::move(causes);
}

// Compares node pointers depth first, so two errors built separately with equal text do not match.
bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::move(text), {cause});
}

}  // namespace zm
