#include "clientfiles/file_edit.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/files.h"

namespace kes {

Status EditClientFile(const std::string& path, std::size_t max_bytes, const ClientFileEdit& edit,
                      std::string_view write_context) {
  for (int attempt = 1; attempt <= kClientFileEditAttempts; ++attempt) {
    FileVersion read = KES_TRY_WRAP(ReadFileVersion(path, max_bytes), "failed to parse config");
    std::string out = KES_TRY(edit(read.Bytes));
    if (out == read.Bytes) return Ok();
    Result<bool> replaced = ReplaceFileIfUnchanged(path, read, out);
    if (!replaced) {
      if (write_context.empty()) return std::unexpected(replaced.error());
      return FailWrap(std::string(write_context), replaced.error());
    }
    if (*replaced) return Ok();
    log::Debug("[EditClientFile] File changed while editing, editing again", {{"path", path}, {"attempt", attempt}});
  }
  return Fail(fmt::format("client file keeps changing: {}", path));
}

}  // namespace kes
