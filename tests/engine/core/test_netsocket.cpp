// The socket layer over loopback (127.0.0.1, ports chosen by the host).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "engine/core/NetSocket.h"
#include "platform/Platform.h"

namespace {

// Brackets a test between one NetStartup and one NetCleanup. A test's local sockets are destroyed
// at the end of its body, before TearDown runs, so the cleanup finds them gone; NetIsStarted must
// then be false, which shows that one cleanup undoes one startup.
struct NetSocketStarted : ::testing::Test {
  void SetUp() override { ASSERT_EQ(NetStartup(nullptr), 0u); }
  void TearDown() override {
    EXPECT_EQ(NetCleanup(), 0u);
    EXPECT_FALSE(NetIsStarted());
  }
};

// A listener on 127.0.0.1; port() gives the host's choice.
struct Listener {
  NET_SOCKET s;
  u16 port = 0;
  // The order matters: the socket must exist before Bind, and GetSockName can report the chosen
  // port once Bind(0, ...) has run. The checks are EXPECT because gtest's ASSERT macros return
  // from the function, which a constructor does not allow.
  explicit Listener(u32 mask = 0, u32 mode = 0) {
    EXPECT_EQ(s.Open(NET_FAMILY_IPV4, NET_STREAM, mask, mode), 0u);
    EXPECT_EQ(s.Bind(0, "127.0.0.1"), 0u);
    EXPECT_EQ(s.Listen(4), 0u);
    NET_ADDRESS a{};
    u32 size = sizeof a;
    EXPECT_EQ(s.GetSockName(&a, &size), 0u);
    EXPECT_EQ(a.Family, NET_FAMILY_IPV4);
    // The address holds the port in network order while Connect takes host order. Port 50000 is
    // 0xC350; a little-endian host reads it from the address as 0x50C3 until it is swapped back.
    port = NetToHostShort(a.Port);
  }
};

// Counts hook calls so that a test can wait for them. The counters are atomic because WaitFor
// reads them while a hook may be running on another thread.
struct Hooked : NET_SOCKET {
  std::atomic<int> closes{0}, accepts{0};
  // Starts at a value other than 0, so a later 0 proves that the hook stored it.
  std::atomic<u32> closeStatus{0xFFFFFFFF};
  void OnClose(ZKSTATUS status) override {
    // Stored before the count goes up: a waiter that sees closes > 0 can then rely on the status.
    closeStatus = status;
    ++closes;
  }
  void OnAccept(ZKSTATUS) override { ++accepts; }
};

// Window-mode notifications arrive as messages, so the hooks stay silent until this thread
// dispatches them. PeekMessageA does not block; the loop ends when the queue is empty.
void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// Polls for up to 1000 rounds of 5 ms, about five seconds, pumping messages in each round so that
// window mode can make progress.
template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    Pump();
    Sleep(5);
  }
  // Asked once more, so that a condition met during the last sleep still counts.
  return done();
}

}  // namespace

TEST(NetSocket, EveryOperationBeforeStartupIs204) {
  // Uses no fixture, and this call settles the unstarted state; a cleanup without a startup must
  // itself answer ZK_OK.
  ASSERT_EQ(NetCleanup(), ZK_OK);
  NET_SOCKET s;
  EXPECT_EQ(s.Create(NET_FAMILY_IPV4, NET_STREAM), 204u);
  // The socket was not created either, yet the answer is still 204: the missing startup decides
  // the result.
  EXPECT_EQ(s.Connect(50000, "127.0.0.1"), 204u);
  EXPECT_EQ(s.SendAll("x", 1, 0), 204u);
  u32 v = 0;
  EXPECT_EQ(s.IoControl(1, &v), 204u);
  // Returns an address and not a status, so its answer for "not started" is 0.
  EXPECT_EQ(GetLocalAddress(0), 0u);
  EXPECT_TRUE(IsWinsockAvailable());
  EXPECT_FALSE(NetIsStarted());
}

TEST(NetSocket, DottedQuads) {
  EXPECT_EQ(ParseDottedQuad("1.2.3.256"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseDottedQuad("1.2.3"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseDottedQuad("1.2.3.4x"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseDottedQuad(nullptr), 0u);
  // The parsed value is in network order, so it is compared with the converted constant and not
  // with 0x7F000001 itself.
  EXPECT_EQ(ParseDottedQuad("127.0.0.1"), HostToNetLong(0x7F000001));
  for (const char* text : {"192.168.10.1", "0.0.0.0", "255.255.255.255", "10.200.3.45"})
    EXPECT_STREQ(FormatDottedQuad(ParseDottedQuad(text)), text);
  // The bad-text answer is also a real address: the check tells them apart.
  EXPECT_TRUE(IsDottedQuad("255.255.255.255"));
  EXPECT_FALSE(IsDottedQuad("1.2.3.256"));
  // An empty field and a trailing dot are both refused; exactly four numbers must use up the whole
  // text.
  EXPECT_FALSE(IsDottedQuad("1..2.3"));
  EXPECT_FALSE(IsDottedQuad("1.2.3.4."));
  EXPECT_FALSE(IsDottedQuad(nullptr));
  EXPECT_EQ(HostToNetShort(0x1234), 0x3412);
  EXPECT_EQ(NetToHostLong(0x11223344), 0x44332211u);
}

// The count after the refusals shows that a refused Create, or an Open with a bad mode, leaves no
// socket behind.
TEST_F(NetSocketStarted, CreateRefusesOtherFamiliesAndTypes) {
  NET_SOCKET s;
  EXPECT_EQ(s.Create(2, NET_STREAM), 207u);
  EXPECT_EQ(s.Create(NET_FAMILY_IPV4, 4), 207u);
  EXPECT_EQ(s.Create(NET_FAMILY_IPV4, 0), 207u);
  EXPECT_EQ(NetSocketCount(), 0u);
  EXPECT_EQ(s.Open(NET_FAMILY_IPV4, NET_STREAM, NET_EV_CLOSE, 3), 4u);  // no such mode
  EXPECT_EQ(NetSocketCount(), 0u);
}

TEST_F(NetSocketStarted, BadAddressTextsAndCommandsAre4) {
  NET_SOCKET s;
  // A datagram socket, so SendTo needs no connection and the 4 can come from the address text
  // alone.
  ASSERT_EQ(s.Create(NET_FAMILY_IPV4, NET_DATAGRAM), 0u);
  EXPECT_EQ(NetSocketCount(), 1u);
  for (const char* bad : {"256.1.1.1", "1.2.3", "", "a.b.c.d"}) {
    EXPECT_EQ(s.Connect(50000, bad), 4u) << bad;
    EXPECT_EQ(s.Bind(0, bad), 4u) << bad;
    u32 n = 1;
    EXPECT_EQ(s.SendTo("x", &n, 9, bad, 0), 4u) << bad;
  }
  EXPECT_EQ(s.Connect(50000, nullptr), 4u);
  u32 v = 0;
  EXPECT_EQ(s.IoControl(3, &v), 4u);
  EXPECT_EQ(s.IoControl(1, &v), 0u);
  // Command 1 gives the number of bytes waiting to be read, 0 on a fresh socket.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(s.Accept(nullptr, nullptr, nullptr), 4u);
  EXPECT_EQ(s.Close(), 0u);
  EXPECT_EQ(NetSocketCount(), 0u);
}

TEST_F(NetSocketStarted, KeepAliveAtSocketLevel) {
  NET_SOCKET s;
  ASSERT_EQ(s.Create(NET_FAMILY_IPV4, NET_STREAM), 0u);
  u32 value = 0, size = 4;
  ASSERT_EQ(s.GetOption(1, &value, &size, 0), 0u);
  EXPECT_EQ(value, 0u);
  u32 on = 1;
  ASSERT_EQ(s.SetOption(1, &on, 4, 0), 0u);
  // The size is passed by pointer, so it is set again before the second read.
  size = 4;
  ASSERT_EQ(s.GetOption(1, &value, &size, 0), 0u);
  EXPECT_EQ(value, 1u);
  // An option the host does not know.
  EXPECT_EQ(s.SetOption(99, &on, 4, 0), 211u);
}

TEST_F(NetSocketStarted, NoListenerIs218) {
  u16 port;
  {
    // The inner block ends the listener before the Connect below, which leaves a port number that
    // was valid a moment ago and has nobody listening on it.
    Listener gone;
    port = gone.port;
  }
  NET_SOCKET s;
  ASSERT_EQ(s.Open(NET_FAMILY_IPV4, NET_STREAM, 0, 0), 0u);
  EXPECT_EQ(s.Connect(port, "127.0.0.1"), 218u);
}

TEST_F(NetSocketStarted, TransfersAndAShortPeer) {
  Listener l;
  NET_SOCKET client, peer;
  ASSERT_EQ(client.Open(NET_FAMILY_IPV4, NET_STREAM, 0, 0), 0u);
  // Connect can finish before Accept is called because the listen backlog completes the
  // connection; that is what lets one thread play both ends.
  ASSERT_EQ(client.Connect(l.port, "127.0.0.1"), 0u);
  NET_ADDRESS from{};
  u32 size = sizeof from;
  ASSERT_EQ(l.s.Accept(&peer, &from, &size), 0u);
  EXPECT_STREQ(FormatDottedQuad(from.Address), "127.0.0.1");
  EXPECT_EQ(NetSocketCount(), 3u);
  std::string big(300000, 'q');
  // The period 251 does not divide the piece size: 30000 % 251 is 131, so neighbouring pieces
  // start at different values and a swapped or repeated piece would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  std::string got(big.size(), '\0');
  // Both ends of one thread: the kernel buffers hold a little; send in pieces.
  for (size_t at = 0; at < big.size(); at += 30000) {
    ASSERT_EQ(client.SendAll(big.data() + at, 30000, 0), 0u);
    ASSERT_EQ(peer.ReceiveAll(got.data() + at, 30000, 0), 0u);
  }
  EXPECT_EQ(got, big);
  // A peek sees the bytes without taking them.
  ASSERT_EQ(peer.SendAll("hello", 5, 0), 0u);
  char buf[13] = {};
  ASSERT_EQ(client.ReceiveAll(buf, 5, MSG_PEEK_WS), 0u);
  u32 waiting = 0;
  ASSERT_EQ(client.IoControl(1, &waiting), 0u);
  EXPECT_EQ(waiting, 5u);
  // Five bytes and a close for thirteen wanted.
  ASSERT_EQ(peer.Close(), 0u);
  // A short transfer answers 202 but still leaves the bytes that did arrive in the buffer.
  EXPECT_EQ(client.ReceiveAll(buf, 13, 0), 202u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Sending to the closed peer fails without a signal.
  ZKSTATUS rc = 0;
  // The first sends after the close may still succeed into the kernel buffer; the error appears
  // once the peer's refusal has come back, hence the loop.
  for (int i = 0; i < 50 && rc == 0; ++i) rc = client.SendAll(big.data(), 30000, 0);
  EXPECT_NE(rc, 0u);
}

TEST_F(NetSocketStarted, AReceiveThatWaitsTooLongIs217) {
  Listener l;
  NET_SOCKET client, peer;
  ASSERT_EQ(client.Open(NET_FAMILY_IPV4, NET_STREAM, 0, 0), 0u);
  ASSERT_EQ(client.Connect(l.port, "127.0.0.1"), 0u);
  // peer stays open during the wait. If it closed, the receive would end as a short transfer (202)
  // and not as a timeout.
  ASSERT_EQ(l.s.Accept(&peer, nullptr, nullptr), 0u);
  ASSERT_EQ(client.SetTimeouts(200), 0u);
  char c;
  EXPECT_EQ(client.ReceiveAll(&c, 1, 0), 217u);
}

TEST_F(NetSocketStarted, TheCloseHookFiresInWindowMode) {
  Listener l;
  Hooked client;
  NET_SOCKET peer;
  ASSERT_EQ(client.Open(NET_FAMILY_IPV4, NET_STREAM, NET_EV_CLOSE, NET_MODE_WINDOW), 0u);
  ASSERT_EQ(client.Connect(l.port, "127.0.0.1"), 0u);  // blocking despite notifications
  ASSERT_EQ(l.s.Accept(&peer, nullptr, nullptr), 0u);
  // Transfers are blocking too, and data is no close.
  ASSERT_EQ(peer.SendAll("abc", 3, 0), 0u);
  char buf[3];
  ASSERT_EQ(client.ReceiveAll(buf, 3, 0), 0u);
  // Gives a wrongly raised notification time to arrive before the count is checked.
  Sleep(20);
  Pump();
  EXPECT_EQ(client.closes, 0);
  ASSERT_EQ(peer.Close(), 0u);
  EXPECT_TRUE(WaitFor([&] { return client.closes > 0; }));
  EXPECT_EQ(client.closes, 1);
  EXPECT_EQ(client.closeStatus, 0u);
}

TEST_F(NetSocketStarted, TheCloseHookFiresInEventMode) {
  Hooked listener;
  // The mask includes NET_EV_CLOSE for the sake of the accepted socket: peer is not opened with a
  // mask of its own and takes over the listener's.
  ASSERT_EQ(listener.Open(NET_FAMILY_IPV4, NET_STREAM, NET_EV_ACCEPT | NET_EV_CLOSE,
                          NET_MODE_EVENT), 0u);
  ASSERT_EQ(listener.Bind(0, "127.0.0.1"), 0u);
  ASSERT_EQ(listener.Listen(4), 0u);
  NET_ADDRESS a{};
  u32 size = sizeof a;
  ASSERT_EQ(listener.GetSockName(&a, &size), 0u);
  NET_SOCKET client;
  ASSERT_EQ(client.Open(NET_FAMILY_IPV4, NET_STREAM, 0, 0), 0u);
  ASSERT_EQ(client.Connect(NetToHostShort(a.Port), "127.0.0.1"), 0u);
  ASSERT_TRUE(WaitFor([&] { return listener.accepts > 0; }));
  Hooked peer;
  ASSERT_EQ(listener.Accept(&peer, nullptr, nullptr), 0u);  // event mode goes with it
  ASSERT_EQ(client.Close(), 0u);
  EXPECT_TRUE(WaitFor([&] { return peer.closes > 0; }));
  EXPECT_EQ(peer.closes, 1);
  // Closed while the Hooked parts still exist. The base destructor runs after closes and accepts
  // are gone, too late for a hook to touch them.
  EXPECT_EQ(peer.Close(), 0u);
  EXPECT_EQ(listener.Close(), 0u);
}

TEST_F(NetSocketStarted, TheReceiveThreadDeliversDatagrams) {
  struct Receiver : NET_SOCKET {
    std::atomic<u32> bytes{0};
    std::string text;
    void OnReceiveComplete(ZKSTATUS status, u32 n, const NET_ADDRESS*, u32) override {
      // Keeps the first datagram. text is filled before bytes becomes non-zero, so the test may
      // read text once it has seen bytes > 0.
      if (status == 0 && bytes == 0) {
        text.assign(reinterpret_cast<const char*>(ReceiveBuffer()), n);
        bytes = n;
      }
    }
  } rx;
  ASSERT_EQ(rx.Open(NET_FAMILY_IPV4, NET_DATAGRAM, 0, 0), 0u);
  ASSERT_EQ(rx.Bind(0, "127.0.0.1"), 0u);
  NET_ADDRESS a{};
  u32 size = sizeof a;
  ASSERT_EQ(rx.GetSockName(&a, &size), 0u);
  ASSERT_EQ(rx.StartReceiveThread(64, 0), 0u);
  NET_SOCKET tx;
  ASSERT_EQ(tx.Open(NET_FAMILY_IPV4, NET_DATAGRAM, 0, 0), 0u);
  // Sends seven of the eight characters, so "datagra" proves that the count, and not the text's
  // end, sets the length.
  u32 n = 7;
  ASSERT_EQ(tx.SendTo("datagram", &n, NetToHostShort(a.Port), "127.0.0.1", 0), 0u);
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(WaitFor([&] { return rx.bytes > 0; }));
  EXPECT_EQ(rx.text, "datagra");
  // Has to come before rx is destroyed, because the thread writes to text and bytes, which go
  // before the NET_SOCKET base.
  EXPECT_EQ(rx.Close(), 0u);  // stops the thread
}

TEST(NetSocketTable, Ws2ProvidesEveryRoutineByName) {
  HMODULE ws2 = LoadLibraryA("ws2_32.dll");
  ASSERT_NE(ws2, nullptr);
  for (const char* name :
       {"WSAStartup", "WSASocketA", "WSAIoctl", "closesocket", "WSACleanup", "WSAGetLastError",
        "WSACloseEvent", "WSACreateEvent", "WSAEventSelect", "WSAWaitForMultipleEvents",
        "WSAEnumNetworkEvents", "WSAAsyncSelect", "bind", "listen", "accept", "connect",
        "WSASetEvent", "recv", "send", "recvfrom", "sendto", "getsockname", "getpeername",
        "getsockopt", "setsockopt", "ioctlsocket", "WSARecv", "WSARecvFrom",
        "WSAGetOverlappedResult", "gethostbyname", "gethostname"})
    EXPECT_NE(GetProcAddress(ws2, name), nullptr) << name;
  // A name outside the set above must give null, so the lookup does not answer for names it does
  // not provide.
  EXPECT_EQ(GetProcAddress(ws2, "WSAConnect"), nullptr);
  auto startup = reinterpret_cast<PFN_WSAStartup>(GetProcAddress(ws2, "WSAStartup"));
  auto cleanup = reinterpret_cast<PFN_WSACleanup>(GetProcAddress(ws2, "WSACleanup"));
  WSADATA data;
  // Version 1.1 is refused, yet data is still filled in with the highest version on offer, 2.2
  // (0x0202). The one cleanup below belongs to the startup that succeeded.
  EXPECT_EQ(startup(0x0101, &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(data.wHighVersion, 0x0202);
  ASSERT_EQ(startup(0x0202, &data), 0);
  EXPECT_EQ(cleanup(), 0);
}
