#include "platform/secret_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "../support/memory_secret_store.h"

namespace kes {
namespace {

// Writes happen only against the private daemon of
// scripts/with-secret-service.sh, never a real session's keyring.
bool privateSecretServiceRunning() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && std::getenv("KES_PRIVATE_SECRET_SERVICE") != nullptr;
}

std::string uniqueService() {
  std::random_device rd;
  return "org.kestrune.test." + std::to_string(rd()) + std::to_string(rd());
}

std::string binaryValue() {
  std::string v;
  for (int i = 0; i < 80; ++i) v += static_cast<char>((i * 37 + 11) & 0xff);
  v[3] = '\0';
  v[40] = '\0';
  return v;
}

class SystemSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateSecretServiceRunning())
      GTEST_SKIP() << "needs a private Secret Service: run under scripts/with-secret-service.sh";
    store_ = NewSystemSecretStore();
    service_ = uniqueService();
  }

  std::unique_ptr<SecretStore> store_;
  std::string service_;
};

TEST_F(SystemSecretStoreTest, MissingItemIsNotFound) {
  auto got = store_->Read(service_, "encryption_key");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrSecretNotFound())) << got.error().Message();
}

TEST_F(SystemSecretStoreTest, KeepsBinaryValuesExactlyAndReplacesThem) {
  const std::string first = binaryValue();
  ASSERT_TRUE(store_->Write(service_, "encryption_key", first).has_value());
  auto got = store_->Read(service_, "encryption_key");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, first);

  const std::string second(80, '\xee');
  ASSERT_TRUE(store_->Write(service_, "encryption_key", second).has_value());
  // A new store object reads what the first one wrote.
  auto again = NewSystemSecretStore()->Read(service_, "encryption_key");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, second);

  auto other = store_->Read(service_, "another_account");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrSecretNotFound()));
}

// Locks and unlocks the private daemon's login collection. Unlocking uses
// gnome-keyring's own master-password call with the wrapper's password, since
// the standard one needs a prompt.
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

GVariant* callSecrets(GDBusConnection* bus, const char* iface, const char* method, GVariant* args) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface,
                                                method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err != nullptr) {
    ADD_FAILURE() << method << ": " << err->message;
    g_error_free(err);
  }
  return reply;
}

void setLoginLocked(bool locked) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr) << err->message;
  if (locked) {
    const char* paths[] = {kLoginCollection};
    GVariant* reply = callSecrets(bus, "org.freedesktop.Secret.Service", "Lock",
                                  g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
    if (reply != nullptr) g_variant_unref(reply);
  } else {
    GVariant* opened = callSecrets(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                   g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    const char* session = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string password = "kestrune-test";
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* reply = callSecrets(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                  "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLoginCollection, secret));
    if (reply != nullptr) g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
}

TEST_F(SystemSecretStoreTest, LockedCollectionIsNeverTakenForAMissingItem) {
  ASSERT_TRUE(store_->Write(service_, "encryption_key", binaryValue()).has_value());
  setLoginLocked(true);
  struct Case {
    const char* account;
  } cases[] = {{"encryption_key"}, {"never_written"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto got = NewSystemSecretStore()->Read(service_, c.account);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrSecretStoreLocked())) << got.error().Message();
  }
  // Writing would make the keyring ask the user to unlock it and wait with
  // no limit: it is refused instead.
  auto wrote = NewSystemSecretStore()->Write(service_, "never_written", binaryValue());
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().Is(ErrSecretStoreLocked())) << wrote.error().Message();
  setLoginLocked(false);
  auto back = store_->Read(service_, "encryption_key");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, binaryValue());
}

// Asking for access shows a prompt only where someone can answer it.
TEST_F(SystemSecretStoreTest, AccessIsAskedForOnlyWithADesktopSession) {
  const char* display = std::getenv("DISPLAY");
  const std::string savedDisplay = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  bool called = false;
  auto refused = store_->RequestAccess([&] { called = true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "no desktop session to show a keyring prompt");

  // With a session and the keyring already usable, the request ends at once
  // without a prompt and says so on its own thread.
  ::setenv("DISPLAY", ":kestrune-test-no-such-display", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  ASSERT_TRUE(store_
                  ->RequestAccess([&] {
                    std::lock_guard lock(mu);
                    ended = true;
                    cv.notify_all();
                  })
                  .has_value());
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended; }));
  }
  if (display != nullptr) {
    ::setenv("DISPLAY", savedDisplay.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  EXPECT_FALSE(called);
}

// Runs in a fresh process (the death-test child) so libsecret has no cached
// connection: with no bus to reach the read fails fast, and not as "no such
// item", which would let a caller create new material.
TEST(SystemSecretStoreUnreachableTest, ReadFailsWithoutClaimingTheItemIsMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-test-bus", 1);
        ::unsetenv("DISPLAY");
        auto got = NewSystemSecretStore()->Read("org.kestrune.test", "encryption_key");
        if (got.has_value()) std::_Exit(2);
        std::fprintf(stderr, "%s\n", got.error().Message().c_str());
        const bool missing = got.error().Is(ErrSecretNotFound()) || got.error().Is(ErrSecretStoreLocked());
        auto wrote = NewSystemSecretStore()->Write("org.kestrune.test", "encryption_key", "x");
        std::_Exit(missing || wrote.has_value() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "could not reach the secret service");
}

TEST(MemorySecretStoreTest, BehavesLikeAStore) {
  MemorySecretStore store;
  EXPECT_TRUE(store.Read("s", "a").error().Is(ErrSecretNotFound()));
  ASSERT_TRUE(store.Write("s", "a", binaryValue()).has_value());
  EXPECT_EQ(*store.Read("s", "a"), binaryValue());
  EXPECT_TRUE(store.Read("s", "b").error().Is(ErrSecretNotFound()));
  store.FailReadsWith(ErrSecretStoreLocked());
  EXPECT_TRUE(store.Read("s", "a").error().Is(ErrSecretStoreLocked()));
  store.FailWritesWith(Error::New("refused"));
  EXPECT_EQ(store.Write("s", "a", "x").error().Message(), "refused");
  EXPECT_EQ(store.reads(), 4);
  EXPECT_EQ(store.writes(), 2);
}

}  // namespace
}  // namespace kes
