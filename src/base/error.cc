#include "base/error.h"

namespace kes {

const std::string& Error::Empty() {
  static const std::string empty;
  return empty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, false}));
}

Error Error::Wrap(std::string prefix, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(prefix), std::move(cause.node_), false}));
}

Error Error::WrapAs(const Error& sentinel, Error cause) {
  Node node{sentinel.Text(), std::move(cause.node_), false, sentinel.node_.get()};
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::Sentinel(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, true}));
}

namespace {
template <typename NodeT>
std::string chainText(const NodeT* first) {
  std::string out;
  for (const NodeT* n = first; n != nullptr; n = n->cause.get()) {
    if (n != first) out += ": ";
    out += n->text;
  }
  return out;
}
}  // namespace

std::string Error::Message() const { return chainText(node_.get()); }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  const std::string wanted = target.Message();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get() || n->identity == target.node_.get()) return true;
    if (!target.node_->sentinel && !n->sentinel && chainText(n) == wanted) return true;
  }
  return false;
}

}  // namespace kes
