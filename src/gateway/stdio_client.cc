#include "gateway/stdio_client.h"

#include "base/log.h"

namespace kes::gateway {

void RunClient(std::string_view address, std::string_view toolId) {
  log::Error("Stdio client not available", {{"address", address}, {"toolId", toolId}});
}

}  // namespace kes::gateway
