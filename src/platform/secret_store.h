// The system's secret store: a byte value kept under a (service, account)
// pair. On Linux this is the freedesktop Secret Service (gnome-keyring and
// friends) reached through libsecret; macOS will plug its keychain in here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kes {

// No item exists under the pair. Only this error means "nothing stored": every
// other read failure may hide material that still exists.
inline const Error& ErrSecretNotFound() {
  static const Error e = Error::Sentinel("no such secret item");
  return e;
}
// The collection that holds (or would hold) the item is locked.
inline const Error& ErrSecretStoreLocked() {
  static const Error e = Error::Sentinel("secret store is locked");
  return e;
}
// There is no collection for new items to go to (a keyring never created).
inline const Error& ErrSecretStoreMissing() {
  static const Error e = Error::Sentinel("the secret service has no default keyring");
  return e;
}
// No secret service answers on the session bus.
inline const Error& ErrSecretServiceUnreachable() {
  static const Error e = Error::Sentinel("could not reach the secret service");
  return e;
}

// Whether a user is at a graphical session who could answer a keyring
// prompt (DISPLAY or WAYLAND_DISPLAY is set).
bool HasDesktopSession();

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored value; ErrSecretNotFound when no item exists.
  virtual Result<std::string> Read(std::string_view service, std::string_view account) = 0;
  // Adds the item or replaces the value of the existing one.
  virtual Status Write(std::string_view service, std::string_view account, std::string_view value) = 0;

  // Asks the user, without waiting, to unlock the collection new items go
  // to, or to create one when there is none. `done` runs once on another
  // thread when the request has ended (answered, dismissed or failed); it
  // is not called when the request could not start. Fails at once when the
  // request cannot be made here (no desktop session to show a prompt).
  virtual Status RequestAccess(std::function<void()> done) {
    (void)done;
    return Fail("the secret store cannot ask for access");
  }
};

// The platform's store for the current user's session.
std::unique_ptr<SecretStore> NewSystemSecretStore();

}  // namespace kes
