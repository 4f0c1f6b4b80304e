#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mail/MailConnection.h"
#include "support/ScriptedServer.h"

namespace {

// Reads a line that must fail, and says how long the failure took.
std::chrono::steady_clock::duration FailedReadTime(MailConnection& connection) {
  auto start = std::chrono::steady_clock::now();
  std::string line;
  EXPECT_EQ(connection.ReadLine(line), -1);
  return std::chrono::steady_clock::now() - start;
}

TEST(MailConnectionTest, LinesAcrossSegments) {
  // The doubled backslashes reach the script as written and are turned into line ends there. The
  // server's 200 ms pause is what the 150 ms limit below is measured against.
  ScriptedServer server(
      {"S+ one\\r\\ntwo\\n", "WAIT 200", "SPLIT three split", "S+ tail without end", "CLOSE"});
  MailConnection connection;
  ASSERT_TRUE(connection.Connect("127.0.0.1", server.port(), false));
  std::string line;
  EXPECT_EQ(connection.ReadLine(line), 5);
  EXPECT_EQ(line, "one\r\n");
  // The second line came in the same segment: it is there before the server's pause ends.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.ReadLine(line), 4);
  EXPECT_EQ(line, "two\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(connection.ReadLine(line), 13);
  EXPECT_EQ(line, "three split\r\n");
  EXPECT_EQ(connection.ReadLine(line), -1) << "a last line without LF is lost with the peer";
  EXPECT_EQ(line, "");
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.error(), NetError::kClosed);
  EXPECT_EQ(server.Finish(), "");
}

TEST(MailConnectionTest, ConnectFailuresSayWhy) {
  MailConnection connection;
  // The .invalid domain is reserved, so this name can't resolve.
  EXPECT_FALSE(connection.Connect("no-such-host.invalid", 143, false));
  EXPECT_EQ(connection.error(), NetError::kHostNotFound);
  int closed_port;
  {
    // Borrows a port that was just in use and is free again once the block ends; the one
    // connection lets the script run to its end.
    ScriptedServer server({"CLOSE"});
    closed_port = server.port();
    MailConnection once;
    once.Connect("127.0.0.1", closed_port, false);
  }
  EXPECT_FALSE(connection.Connect("127.0.0.1", closed_port, false));
  EXPECT_EQ(connection.error(), NetError::kRefused);
  EXPECT_FALSE(connection.IsConnected());
}

TEST(MailConnectionTest, SilentPeerEndsAReadAfterTheTimeOut) {
  ScriptedServer server({"WAIT 1500"});
  MailConnection connection;
  connection.io_timeout_ms = 200;
  ASSERT_TRUE(connection.Connect("127.0.0.1", server.port(), false));
  auto waited = FailedReadTime(connection);
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  // Below the server's 1500 ms, so it was the client's time-out that ended the read and not the
  // peer's close.
  EXPECT_LT(waited, std::chrono::milliseconds(1200));
  EXPECT_FALSE(connection.IsConnected());
}

TEST(MailConnectionTest, FailedSendClosesAndForgetsTheBuffer) {
  ScriptedServer server({"S+ a\\nb\\n", "CLOSE"});
  MailConnection connection;
  ASSERT_TRUE(connection.Connect("127.0.0.1", server.port(), false));
  std::string line;
  ASSERT_EQ(connection.ReadLine(line), 2);  // "b\n" stays buffered
  server.Finish();
  std::string big(1 << 20, 'x');
  bool sent = true;
  // The first sends may succeed although the peer has gone, because the system takes data into its
  // own buffers, so up to 20 MiB is tried.
  for (int i = 0; i < 20 && sent; ++i) sent = connection.Send(big);
  EXPECT_FALSE(sent);
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.ReadLine(line), -1) << "nothing buffered survives the close";
}

// A peer that sends one byte every 100 ms never lets a per-read time-out expire; the deadline of
// the whole exchange still ends the read, and clearing the run flag ends it sooner.
TEST(MailConnectionTest, TricklingPeerEndsAtTheDeadlineOrTheStop) {
  std::vector<std::string> trickle;
  for (int i = 0; i < 40; ++i) {
    trickle.push_back("S+ x");
    trickle.push_back("WAIT 100");
  }
  {
    ScriptedServer server(trickle);
    MailConnection connection;
    connection.io_timeout_ms = 600;
    ASSERT_TRUE(connection.Connect("127.0.0.1", server.port(), false));
    EXPECT_LT(FailedReadTime(connection), std::chrono::milliseconds(1200));
    EXPECT_EQ(connection.error(), NetError::kTimedOut);
  }
  ScriptedServer server(trickle);
  std::atomic<bool> running{true};
  MailConnection connection;
  connection.running = &running;
  ASSERT_TRUE(connection.Connect("127.0.0.1", server.port(), false));
  std::thread stopper([&] {
    server.Reached(5, std::chrono::seconds(5));  // the peer trickles: the read is under way
    running = false;
  });
  EXPECT_LT(FailedReadTime(connection), std::chrono::milliseconds(900));
  EXPECT_EQ(connection.error(), NetError::kCancelled);
  stopper.join();
}

// Another thread's Interrupt ends a wait for bytes at once (one begun later too), and is taken
// by it: the next wait still waits for the bytes that come.
TEST(MailConnectionTest, InterruptEndsOneWait) {
  ScriptedServer server({"WAIT 1000", "S+ late\\r\\n"});
  MailConnection connection;
  ASSERT_TRUE(connection.Connect("127.0.0.1", server.port(), false));
  std::thread interrupter([&] { connection.Interrupt(); });
  interrupter.join();
  EXPECT_FALSE(connection.WaitReadable(60000)) << "the wait ends without bytes";
  EXPECT_TRUE(connection.WaitReadable(5000)) << "the interruption is not left behind";
  std::string line;
  EXPECT_EQ(connection.ReadLine(line), 6);
  EXPECT_EQ(line, "late\r\n");
  EXPECT_TRUE(connection.IsConnected());
}

}  // namespace
