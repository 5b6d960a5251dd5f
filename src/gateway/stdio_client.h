// Stdio client mode: relays this process's standard input and output to
// the gateway for one tool.
#pragma once

#include <string_view>

namespace kes::gateway {

// Returns when the relay ends; failures are logged.
void RunClient(std::string_view address, std::string_view toolId);

}  // namespace kes::gateway
