// The settings blob: AES-256-GCM under a key derived (PBKDF2-HMAC-SHA-256)
// from random material kept in the system's secret store.
//
// Blob text = base64(nonce[12] || ciphertext || tag[16]), no associated data.
// The stored value is 80 bytes: salt[16] || key material[64]; any value of 16
// bytes or more is split the same way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/secret_store.h"

namespace kes {

inline constexpr std::string_view kKeychainService = "com.veltro.selvaran_secure_storage";
inline constexpr std::string_view kKeychainAccount = "encryption_key";
inline constexpr int kKeyDerivationRounds = 600000;

using EncryptionKey = std::array<std::uint8_t, 32>;

// Encrypts and decrypts blobs with a key derived from the material in `store`
// (which must outlive the instance). Safe to call from any thread; concurrent
// first callers wait for the single derivation and share its result. A key,
// once derived, is kept for the life of the instance; a failure is not, so
// the next call asks the store again.
class BlobCipher {
 public:
  explicit BlobCipher(SecretStore& store) : BlobCipher(store, kKeyDerivationRounds) {}
  // Tests only: a cheaper derivation. Never reached from settings.
  static std::unique_ptr<BlobCipher> CreateForTesting(SecretStore& store, int rounds) {
    return std::unique_ptr<BlobCipher>(new BlobCipher(store, rounds));
  }

  [[nodiscard]] Result<std::string> EncryptBlob(std::string_view plaintext);
  [[nodiscard]] Result<std::string> DecryptBlob(std::string_view text);
  // Derives the key now if it is not kept yet; the error is the one the
  // blob operations would give.
  [[nodiscard]] Status EnsureKey();
  // Whether a key is kept (no store access).
  bool HasKey();
  // SecretStore::RequestAccess of the store behind the key.
  [[nodiscard]] Status RequestKeyringAccess(std::function<void()> done);

  // Tests only: forget the kept key so the next call derives again, as a new
  // process would.
  void ResetForTesting();

 private:
  BlobCipher(SecretStore& store, int rounds) : store_(store), rounds_(rounds) {}
  Result<EncryptionKey> getEncryptionKey();
  Result<EncryptionKey> getOrCreateEncryptionKey();
  Result<std::string> getKeychainSecret();
  Status setKeychainSecret(std::string_view bytes);

  SecretStore& store_;
  const int rounds_;
  Mutex once_mu_;  // the once-guard; held while the key is derived
  std::optional<EncryptionKey> key_ KES_GUARDED_BY(once_mu_);
};

// The key derivation itself, exposed for tests: salt = value[0:16],
// password = value[16:]. The value must hold at least 16 bytes.
Result<EncryptionKey> DeriveEncryptionKey(std::string_view stored_value, int rounds);

}  // namespace kes
