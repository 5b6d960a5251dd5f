#include "base/error.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("i/o timeout");
  return e;
}

Result<int> parsePositive(int v) {
  if (v < 0) return Fail("negative value");
  return v;
}

Result<int> doubled(int v) {
  int x = KES_TRY_WRAP(parsePositive(v), "failed to parse config");
  return x * 2;
}

Status passThrough(int v) {
  KES_TRY(parsePositive(v));
  return Ok();
}

TEST(ErrorTest, WrapBuildsPrefixedTextAndKeepsCause) {
  Error inner = Error::New("unexpected end of input");
  Error outer = Error::Wrap("failed to parse config", inner);
  EXPECT_EQ(outer.Message(), "failed to parse config: unexpected end of input");
  EXPECT_EQ(outer.Text(), "failed to parse config");
  EXPECT_EQ(outer.Cause().Message(), "unexpected end of input");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
}

TEST(ErrorTest, SentinelIsFoundThroughTheChainButNotByText) {
  Error wrapped = Error::Wrap("dial failed", Error::Wrap("connect", ErrTimeout()));
  EXPECT_TRUE(wrapped.Is(ErrTimeout()));
  // Same text, different instance: not the sentinel.
  EXPECT_FALSE(Error::New("i/o timeout").Is(ErrTimeout()));
  EXPECT_FALSE(Error::Wrap("x", Error::New("other")).Is(ErrTimeout()));
}

TEST(ErrorTest, WrapAsClassifiesACauseWithASentinel) {
  Error classified = Error::Wrap("probe failed", Error::WrapAs(ErrTimeout(), Error::New("read tcp: deadline")));
  EXPECT_EQ(classified.Message(), "probe failed: i/o timeout: read tcp: deadline");
  EXPECT_TRUE(classified.Is(ErrTimeout()));
  EXPECT_FALSE(Error::Wrap("x", Error::New("i/o timeout")).Is(ErrTimeout()));
}

TEST(ErrorTest, TryMacrosPropagate) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to parse config: negative value");
  EXPECT_TRUE(passThrough(1).has_value());
  EXPECT_EQ(passThrough(-1).error().Message(), "negative value");
}

}  // namespace
}  // namespace kes
