// The bridge router: the page calls an operation by name with its
// arguments as a JSON array, in order; the answer is the result as JSON or
// the error's text alone. Every transport (the window's script bridge, the
// development host) goes through Router::Call.
//
// An argument passed as null, or left off the end, decodes as its type's
// zero value (false, 0, "", an empty record); more arguments than the
// operation takes, or a value of the wrong kind, is an error.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "activity/activity.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "clientfiles/mcp_server.h"
#include "core/backups.h"
#include "core/config.h"
#include "core/operations.h"
#include "core/updates.h"
#include "shell/app.h"

namespace kes::shell {

// Argument decoders: each fills `out` from one JSON value, null giving the
// zero value. The error names what was expected and what came.
Status DecodeArg(const json::Value& value, bool& out);
Status DecodeArg(const json::Value& value, std::int64_t& out);
Status DecodeArg(const json::Value& value, std::string& out);
Status DecodeArg(const json::Value& value, MCPServer& out);
Status DecodeArg(const json::Value& value, ArgumentRule& out);

// Result encoders, with the records' JSON keys.
std::string EncodeResult(bool value);
std::string EncodeResult(int value);
std::string EncodeResult(std::int64_t value);
std::string EncodeResult(const std::string& value);
std::string EncodeResult(const KestruneConfig& value);
std::string EncodeResult(const ToolDetails& value);
std::string EncodeResult(const std::vector<ToolMethod>& value);
std::string EncodeResult(const std::optional<std::vector<ToolMethod>>& value);
std::string EncodeResult(const std::map<std::string, bool>& value);
std::string EncodeResult(const std::vector<activity::Event>& value);
std::string EncodeResult(const PingServerResponse& value);
std::string EncodeResult(const Installation& value);
std::string EncodeResult(const SettingsStatus& value);
std::string EncodeResult(const FileWatchSettings& value);
std::string EncodeResult(const std::optional<VersionInfo>& value);
std::string EncodeResult(const std::vector<Space>& value);
std::string EncodeResult(const std::vector<ClientFileBackup>& value);
std::string EncodeResult(const std::vector<Operations::RestoredFile>& value);
std::string EncodeResult(const json::Value& value);

class Router {
 public:
  // Adds one operation: its arguments are decoded by type, in order.
  template <typename T, typename R, typename... Args>
  void Bind(std::string name, R (T::*method)(Args...), T& target) {
    const std::string opName = name;
    table_[std::move(name)] = [opName, method, &target](const json::Array& args) -> Result<std::string> {
      if (args.size() > sizeof...(Args)) {
        return Fail(fmt::format("{} takes {} argument(s), got {}", opName, sizeof...(Args), args.size()));
      }
      return invoke(opName, target, method, args, std::index_sequence_for<Args...>{});
    };
  }

  // The one entry point of every transport. argsJsonArray: a JSON array
  // ("" counts as an empty one).
  Result<std::string> Call(std::string_view name, std::string_view argsJsonArray) const;
  // The bound operations' names, sorted.
  std::vector<std::string> Names() const;
  // Refuses every call from now on and waits for the calls in progress, so
  // the objects they reach can be destroyed. Transports may still be
  // calling from their own tasks when the program ends.
  void Close();

 private:
  template <typename>
  struct IsResult : std::false_type {};
  template <typename U>
  struct IsResult<Result<U>> : std::true_type {};

  template <typename T, typename R, typename... Args, std::size_t... I>
  static Result<std::string> invoke(const std::string& opName, T& target, R (T::*method)(Args...),
                                    const json::Array& args, std::index_sequence<I...>) {
    std::tuple<std::decay_t<Args>...> values;
    std::optional<Error> failed;
    auto decodeOne = [&](auto& slot, std::size_t i) {
      if (failed || i >= args.size()) return;
      Status decoded = DecodeArg(args[i], slot);
      if (!decoded) {
        failed = Error::New(fmt::format("argument {} of {}: {}", i + 1, opName, decoded.error().Message()));
      }
    };
    (decodeOne(std::get<I>(values), I), ...);
    (void)decodeOne;  // operations without arguments
    if (failed) return Fail(*failed);

    if constexpr (std::is_void_v<R>) {
      (target.*method)(std::get<I>(values)...);
      return std::string("null");
    } else if constexpr (std::is_same_v<R, Status>) {
      Status status = (target.*method)(std::get<I>(values)...);
      if (!status) return Fail(status.error());
      return std::string("null");
    } else if constexpr (IsResult<R>::value) {
      R result = (target.*method)(std::get<I>(values)...);
      if (!result) return Fail(result.error());
      return EncodeResult(*result);
    } else {
      return EncodeResult((target.*method)(std::get<I>(values)...));
    }
  }

  Result<std::string> dispatch(std::string_view name, std::string_view argsJsonArray) const;

  std::map<std::string, std::function<Result<std::string>(const json::Array&)>, std::less<>> table_;
  mutable Mutex callsMu_;  // a leaf lock: guards the two fields below
  mutable std::condition_variable callsDone_;
  mutable int callsInProgress_ KES_GUARDED_BY(callsMu_) = 0;
  bool closed_ KES_GUARDED_BY(callsMu_) = false;
};

// The table: every operation of App under its own name.
void BindAppOperations(Router& router, App& app);

}  // namespace kes::shell
