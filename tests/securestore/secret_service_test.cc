// The blob cipher over the system Secret Service, end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/secret_store.h"
#include "securestore/encryption.h"

namespace kes {
namespace {

constexpr int kFastRounds = 1000;

TEST(SecretServiceCipherTest, FirstRunStoresMaterialThatANewProcessReuses) {
  // Writes happen only against the private daemon of
  // scripts/with-secret-service.sh, never a real session's keyring.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("KES_PRIVATE_SECRET_SERVICE") == nullptr)
    GTEST_SKIP() << "needs a private Secret Service: run under scripts/with-secret-service.sh";

  auto store = NewSystemSecretStore();
  auto before = store->Read(kKeychainService, kKeychainAccount);
  const bool firstRun = !before.has_value();
  if (firstRun) {
    ASSERT_TRUE(before.error().Is(ErrSecretNotFound())) << before.error().Message();
  }

  auto cipher = BlobCipher::CreateForTesting(*store, kFastRounds);
  auto blob = cipher->EncryptBlob(R"({"apps":[],"port":"11211"})");
  ASSERT_TRUE(blob.has_value()) << blob.error().Message();

  auto stored = store->Read(kKeychainService, kKeychainAccount);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->size(), 80u);
  if (!firstRun) {
    EXPECT_EQ(*stored, *before);
  }

  auto laterStore = NewSystemSecretStore();
  auto later = BlobCipher::CreateForTesting(*laterStore, kFastRounds);
  auto plain = later->DecryptBlob(*blob);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, R"({"apps":[],"port":"11211"})");
  EXPECT_EQ(*store->Read(kKeychainService, kKeychainAccount), *stored);
}

// A fresh process with no bus to reach: the key error says why, is kept, and
// no material is made.
TEST(SecretServiceCipherTest, NoServiceReachableFailsEveryBlobOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-test-bus", 1);
        ::unsetenv("DISPLAY");
        auto store = NewSystemSecretStore();
        auto cipher = BlobCipher::CreateForTesting(*store, kFastRounds);
        auto enc = cipher->EncryptBlob("x");
        auto dec = cipher->DecryptBlob("AAAA");
        if (enc.has_value() || dec.has_value()) std::_Exit(2);
        if (enc.error().Message() != dec.error().Message()) std::_Exit(3);
        std::fprintf(stderr, "%s\n", enc.error().Message().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "could not get encryption key: failed to get keychain item: could not reach the secret service: ");
}

}  // namespace
}  // namespace kes
