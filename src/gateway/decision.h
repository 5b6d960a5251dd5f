// What the policy decides for one message: forward it, send other bytes in
// its place, or hold it until the user has answered. A held call is a value
// the relay keeps, not a thread blocked inside the pipeline: a relay on a
// fiber waits on it there; the stdio relay on the event loop asks to be
// called back instead. A Replace with no text drops the message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kes::gateway {

class PendingCall;

// The message goes on as it came.
struct Forward {
  bool operator==(const Forward&) const = default;
};
// These bytes go on in the message's place.
struct Replace {
  std::string text;
  bool operator==(const Replace&) const = default;
};
// The message waits for the user; `call` settles into Forward or Replace.
struct Pending {
  std::shared_ptr<PendingCall> call;
  bool operator==(const Pending&) const = default;
};

using Decision = std::variant<Forward, Replace, Pending>;

// A message held for an answer. It settles once, into Forward or Replace.
// Safe to wait on and subscribe to from any task.
class PendingCall {
 public:
  using Done = std::function<void(const Decision&)>;

  virtual ~PendingCall() = default;
  // Blocks the calling task (and nothing else) until the call has settled.
  virtual Decision wait() = 0;
  // `done` runs once with the settled decision: at once on the calling task
  // when the call has already settled, otherwise on the task that settles
  // it. It must not block.
  virtual void onDone(Done done) = 0;
};

}  // namespace kes::gateway
