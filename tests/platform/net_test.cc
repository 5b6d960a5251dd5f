#include "platform/net.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace kes::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

Pair connectedPair() {
  Pair p;
  auto l = Listen("localhost:0");
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  p.listener = std::move(*l);
  auto c = Dial("127.0.0.1:" + std::to_string(p.listener->Port()), 5s);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  p.client = *c;
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.has_value());
  p.server = *s;
  return p;
}

std::string readN(io::Conn& c, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto got = c.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(NetAddressTest, SplitAndJoin) {
  struct Case {
    std::string address;
    std::string host, port;
    bool ok;
  };
  const Case cases[] = {
      {"localhost:11211", "localhost", "11211", true},
      {"[::1]:80", "::1", "80", true},
      {":0", "", "0", true},
      {"localhost", "", "", false},
      {"::1:80", "", "", false},
      {"[::1", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto hp = SplitHostPort(c.address);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.address);
  }
}

TEST(NetTest, ListenOnPortZeroExchangesBytesBothWays) {
  Pair p = connectedPair();
  ASSERT_NE(p.listener->Port(), 0);
  EXPECT_EQ(p.client->RemoteAddress(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  EXPECT_EQ(p.server->LocalAddress(), p.client->RemoteAddress());
  EXPECT_EQ(p.server->RemoteAddress(), p.client->LocalAddress());

  ASSERT_TRUE(p.client->Write("ping", 4).has_value());
  EXPECT_EQ(readN(*p.server, 4), "ping");
  ASSERT_TRUE(p.server->Write("pong", 4).has_value());
  EXPECT_EQ(readN(*p.client, 4), "pong");
}

TEST(NetTest, ShutdownWriteEndsPeerReadButKeepsOurs) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client->Write("last", 4).has_value());
  ASSERT_TRUE(p.client->ShutdownWrite().has_value());
  EXPECT_EQ(readN(*p.server, 100), "last");
  ASSERT_TRUE(p.server->Write("reply", 5).has_value());
  EXPECT_EQ(readN(*p.client, 5), "reply");
}

TEST(NetTest, ReadDeadlinePassesWithIoTimeout) {
  Pair p = connectedPair();
  p.server->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  char buf[8];
  auto got = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(io::ErrDeadlineExceeded()));
  // Clearing the deadline makes reads wait for data again.
  p.server->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.client->Write("x", 1).has_value());
  EXPECT_EQ(readN(*p.server, 1), "x");
}

TEST(NetTest, DeadlineSetBeforeAReadBoundsItsWait) {
  Pair p = connectedPair();
  // A deadline already past fails the read at once, data or not.
  p.server->SetReadDeadline(std::chrono::steady_clock::now());
  ASSERT_TRUE(p.client->Write("x", 1).has_value());
  char buf[8];
  auto got = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(io::ErrDeadlineExceeded()));
  // Set by the reading thread, it ends a Read that waits for data.
  auto reader = std::async(std::launch::async, [&] {
    p.server->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    char one[1];
    auto first = p.server->Read(one, 1);
    return first.has_value() ? p.server->Read(one, 1) : first;
  });
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  got = reader.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(io::ErrDeadlineExceeded()));
}

TEST(NetTest, CloseFromAnotherThreadWakesReaderAndIsOnce) {
  Pair p = connectedPair();
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return p.server->Read(buf, sizeof buf);
  });
  ASSERT_TRUE(p.server->Close().has_value());
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(io::ErrClosed()));
  EXPECT_FALSE(p.server->Close().has_value());
  EXPECT_FALSE(p.server->Write("x", 1).has_value());
  // The peer sees the end of the stream.
  char buf[8];
  auto end = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

TEST(NetTest, ListenerCloseWakesAccept) {
  auto l = Listen("localhost:0");
  ASSERT_TRUE(l.has_value());
  auto accepter = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  (*l)->Close();
  ASSERT_EQ(accepter.wait_for(30s), std::future_status::ready);
  auto got = accepter.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(io::ErrClosed()));
}

TEST(NetTest, PortInUseFailsToListen) {
  auto first = Listen("localhost:0");
  ASSERT_TRUE(first.has_value());
  auto second = Listen("localhost:" + std::to_string((*first)->Port()));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("address already in use"), std::string::npos) << second.error().Message();
}

TEST(NetTest, DialToClosedPortFails) {
  uint16_t port;
  {
    auto l = Listen("localhost:0");
    ASSERT_TRUE(l.has_value());
    port = (*l)->Port();
  }
  auto c = Dial("127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("connection refused"), std::string::npos) << c.error().Message();
}

}  // namespace
}  // namespace kes::net
