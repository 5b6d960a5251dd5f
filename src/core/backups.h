// Copies of client files as they were before Kestrune first changed them.
//
// A client file is the user's. Before the first edit of one, its bytes are
// copied into the settings folder's "backups" folder (0600), one copy per
// file, never replaced afterwards: whatever happens later, the file as the
// user had it can be put back. Each copy is named after the file's
// identity (its absolute path, links resolved) with every byte outside
// [A-Za-z0-9._-] written as %XX, so a name holds no "/" and cannot leave
// the folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kes {

struct ClientFileBackup {
  std::string Path;  // the client file's identity
  std::string Copy;  // the copy's path
  std::int64_t Size = 0;
  std::int64_t TakenUnixSeconds = 0;
};

class ClientFileBackups {
 public:
  // folder: the backups folder, created (0700) at the first copy.
  explicit ClientFileBackups(std::string folder) : folder_(std::move(folder)) {}

  // The copy's name for a file identity; fails with "path too long to back
  // up: <identity>" when the name would be too long for a file name.
  static Result<std::string> CopyName(std::string_view identity);
  // The identity a copy's name stands for; "" for a name that is not one
  // of ours.
  static std::string IdentityOf(std::string_view copyName);

  // Copies the file at identity unless a copy is kept already (which stays
  // as it is). A file that does not exist has nothing to keep.
  Status Keep(const std::string& identity);
  // Every kept copy, ordered by the file's path.
  Result<std::vector<ClientFileBackup>> List() const;
  // The copy kept of identity, as bytes; "no backup of <identity>" when
  // there is none.
  Result<std::string> Bytes(const std::string& identity) const;

 private:
  std::string folder_;
};

}  // namespace kes
