// Winsock bound by name and the NET_SOCKET class (see NetSocket.h).
#include "engine/core/NetSocket.h"

#include <cstdio>
#include <cstring>

#include "platform/Platform.h"

namespace {

// Loads ws2_32.dll at run time and wraps one IPv4 socket per NET_SOCKET. NetStartup fills the
// function table and must succeed first; started guards the table, because its pointers are dead
// once NetCleanup frees the library. Open creates a socket and, given an event mask, starts either
// a window or a thread that calls the On hooks. In thread mode socket calls take turns through
// Take and Give; in window mode calls that need to block turn notification off with Suspend and on
// again with Resume. Winsock errors reach the caller through NetStatusOf.
struct Ws2 {
  PFN_WSAStartup WSAStartup;
  PFN_WSASocketA WSASocketA;
  PFN_WSAIoctl WSAIoctl;
  PFN_closesocket closesocket;
  PFN_WSACleanup WSACleanup;
  PFN_WSAGetLastError WSAGetLastError;
  PFN_WSACloseEvent WSACloseEvent;
  PFN_WSACreateEvent WSACreateEvent;
  PFN_WSAEventSelect WSAEventSelect;
  PFN_WSAWaitForMultipleEvents WSAWaitForMultipleEvents;
  PFN_WSAEnumNetworkEvents WSAEnumNetworkEvents;
  PFN_WSAAsyncSelect WSAAsyncSelect;
  PFN_bind bind;
  PFN_listen listen;
  PFN_accept accept;
  PFN_connect connect;
  PFN_WSASetEvent WSASetEvent;
  PFN_recv recv;
  PFN_send send;
  PFN_recvfrom recvfrom;
  PFN_sendto sendto;
  PFN_getsockname getsockname;
  PFN_getpeername getpeername;
  PFN_getsockopt getsockopt;
  PFN_setsockopt setsockopt;
  PFN_ioctlsocket ioctlsocket;
  PFN_WSARecv WSARecv;
  PFN_WSARecvFrom WSARecvFrom;
  PFN_WSAGetOverlappedResult WSAGetOverlappedResult;
  PFN_gethostbyname gethostbyname;
  PFN_gethostname gethostname;
};

// Must keep the order of the fields in Ws2: NetStartup stores the address of name i in field i, so
// a swapped pair would call the wrong function with the wrong arguments.
const char* const kNames[31] = {
    "WSAStartup", "WSASocketA", "WSAIoctl", "closesocket", "WSACleanup", "WSAGetLastError",
    "WSACloseEvent", "WSACreateEvent", "WSAEventSelect", "WSAWaitForMultipleEvents",
    "WSAEnumNetworkEvents", "WSAAsyncSelect", "bind", "listen", "accept", "connect",
    "WSASetEvent", "recv", "send", "recvfrom", "sendto", "getsockname", "getpeername",
    "getsockopt", "setsockopt", "ioctlsocket", "WSARecv", "WSARecvFrom",
    "WSAGetOverlappedResult", "gethostbyname", "gethostname"};
// Catches a field added without a name or the reverse, but not a difference in order.
static_assert(sizeof(Ws2) == sizeof(FARPROC) * 31);
// ReceiveThread lays an OVERLAPPED over the m_overlapped member, which avoids the Windows type in
// the class.
static_assert(sizeof(OVERLAPPED) <= 32);

Ws2 ws{};
HMODULE library = nullptr;
bool started = false;
void* instance = nullptr;
u32 socketCount = 0;
NET_ADDRESS localAddress{};
constexpr char kWindowClass[] = "Socket Notification Sink";
constexpr char kProp[] = "PROP_SOCKET";

// Reads the calling thread's last Winsock error, so it must run straight after the failed call,
// before Give, Resume or any clean-up can replace that error.
ZKSTATUS LastStatus() { return NetStatusOf(ws.WSAGetLastError()); }

// WSAStartup for 2.2, again with the version offered when 2.2 is refused.
int StartWinsock() {
  WSADATA data;
  int r = ws.WSAStartup(0x0202, &data);
  // The low byte of a Winsock version is the major number, so this retries only when the library
  // offers some 2.x.
  if (r == WSAVERNOTSUPPORTED && (data.wHighVersion & 0xFF) >= 2) {
    r = ws.WSAStartup(data.wHighVersion, &data);
  }
  return r;
}

// Interface records that are up, not loopback, with an address.
u32 InterfaceAddress(u32 index) {
  // The query needs a socket, but any will do; this datagram socket is never bound and is closed
  // before returning.
  SOCKET s = ws.WSASocketA(AF_INET_WS, SOCK_DGRAM_WS, IPPROTO_UDP_WS, nullptr, 0, 0);
  if (s == INVALID_SOCKET) return 0;
  INTERFACE_INFO_WS list[10];
  DWORD got = 0;
  u32 found = 0;
  if (ws.WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &got, nullptr,
                  nullptr) == 0) {
    for (u32 i = 0; i < got / sizeof(INTERFACE_INFO_WS); ++i) {
      SOCKADDR_IN_WS a;
      std::memcpy(&a, list[i].iiAddress, sizeof a);
      if (!(list[i].iiFlags & IFF_UP_WS) || (list[i].iiFlags & IFF_LOOPBACK_WS) || !a.sin_addr)
        continue;
      // index counts only records that passed the filter. With loopback, A and B listed, index 0
      // gives A, 1 gives B, and 2 leaves found at 0.
      if (index-- == 0) {
        found = a.sin_addr;
        break;
      }
    }
  }
  ws.closesocket(s);
  return found;
}

// Turns a WSAAsyncSelect message into a hook call: the low word of l is the event, the high word
// its error. It runs on the thread that created the window, and only while that thread dispatches
// messages.
LRESULT NotifyProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DESTROY) {
    // Windows expects a window's properties to be removed before it is gone; afterwards a late
    // notification finds no socket and is dropped.
    RemovePropA(window, kProp);
    return 0;
  }
  if (message != NET_NOTIFY_MESSAGE) return DefWindowProcA(window, message, w, l);
  auto* s = static_cast<NET_SOCKET*>(GetPropA(window, kProp));
  if (!s) return 0;
  ZKSTATUS error = NetStatusOf(HIWORD(l));
  switch (LOWORD(l)) {
    case NET_EV_READ: s->OnReceive(error); break;
    case NET_EV_WRITE: s->OnSend(error); break;
    case NET_EV_OOB: s->OnOutOfBand(error); break;
    case NET_EV_ACCEPT: s->OnAccept(error); break;
    case NET_EV_CONNECT: s->OnConnect(error); break;
    case NET_EV_CLOSE: s->OnClose(error); break;
    default: break;
  }
  return 0;
}

// Winsock option and level numbers of the class's own codes.
int OptionOf(u32 option) {
  // Both 0 and 13 select address reuse. A code without a case, such as 3, becomes 0 and goes to
  // Winsock as that.
  switch (option) {
    case 0: case 13: return SO_REUSEADDR_WS;
    case 1: return SO_KEEPALIVE_WS;
    case 2: return SO_LINGER_WS;
    case 4: return SO_RCVBUF_WS;
    case 5: return SO_SNDBUF_WS;
    case 6: return SO_BROADCAST_WS;
    case 7: return 1;
    case 8: return 9;
    case 9: return 10;
    case 10: return 11;
    case 11: return 12;
    case 12: return 13;
    case 14: return 3;
    case 15: return 14;
    default: return 0;
  }
}
int LevelOf(u32 level) { return level == 0 ? SOL_SOCKET_WS : level == 1 ? IPPROTO_TCP_WS : 0; }

}  // namespace

// Takes both WSAGetLastError values and the error codes that notifications carry, where 0 means
// success. Errors without a case of their own become ZK_UNKNOWN, so the original number is lost
// here.
ZKSTATUS NetStatusOf(int e) {
  switch (e) {
    case 0: return ZK_OK;
    case WSA_IO_PENDING: return ZK_PENDING;
    case WSAEFAULT: return ZK_NAME_NAMELEN_PARAMETER_NOT_PART;
    case WSAEWOULDBLOCK: return ZK_SOCKET_MARKED_NONBLOCKING_CONNECTION_CANNOT;
    case WSAENOTSOCK: return ZK_DESCRIPTOR_NOT_SOCKET;
    case WSAEMSGSIZE: return ZK_DATAGRAM_TOO_LARGE_FIT_INTO;
    case WSAENOPROTOOPT: return ZK_OPTION_UNKNOWN_UNSUPPORTED;
    case WSAEPROTONOSUPPORT: return ZK_PROTOCOL;
    case WSAESOCKTNOSUPPORT: return ZK_REQUESTED_SOCKET_TYPE_NOT_SUPPORTED;
    case WSAEOPNOTSUPP: return ZK_OPERATION_NOT_SUPPORTED_SOCKET;
    case WSAEADDRINUSE: return ZK_ADDRESS_ALREADY_USE;
    case WSAENETDOWN: return ZK_NETWORK_DOWN;
    case WSAENETUNREACH: return ZK_NETWORK_UNREACHABLE;
    case WSAENETRESET: return ZK_NETWORK_DROPPED_CONNECTION_RESET;
    case WSAECONNABORTED: return ZK_CONNECTION_ABORTED_DUE_TIMEOUT_OTHER;
    case WSAECONNRESET: return ZK_CONNECTION_RESET_PEER_EXECUTING_HARD;
    case WSAENOTCONN: return ZK_SOCKET_NOT_CONNECTED;
    case WSAETIMEDOUT: return ZK_TIMED_OUT;
    case WSAECONNREFUSED: return ZK_REFUSED;
    default: return ZK_UNKNOWN;
  }
}

// A second call after success does nothing. ZK_OK is returned only when all 31 functions were
// found and WSAStartup succeeded; started is set after both, so a partly filled table is never
// used by the guarded calls.
ZKSTATUS NetStartup(void* moduleInstance) {
  if (started) return ZK_OK;
  // An earlier attempt may have loaded the library and then failed; its reference is dropped
  // before loading again.
  if (library) FreeLibrary(library);
  library = LoadLibraryA("ws2_32.dll");
  if (!library) return ZK_NO_WINSOCK;
  FARPROC* slots = reinterpret_cast<FARPROC*>(&ws);
  for (u32 i = 0; i < 31; ++i) {
    slots[i] = GetProcAddress(library, kNames[i]);
    if (!slots[i]) return ZK_NOT_SUPPORTED;
  }
  int r = StartWinsock();
  // WSAStartup returns its error directly, as WSAGetLastError cannot be relied on before a
  // successful start.
  if (r != 0) return NetStatusOf(r);
  started = true;
  instance = moduleInstance;
  if (localAddress.Address == 0) {
    u32 a = InterfaceAddress(0);
    if (a) {
      localAddress.Family = AF_INET_WS;
      localAddress.Address = a;
    }
  }
  return ZK_OK;
}

ZKSTATUS NetCleanup() {
  if (!started) return ZK_OK;
  socketCount = 0;
  // On failure started and library stay as they are, so the function table remains usable.
  if (ws.WSACleanup() != 0) return LastStatus();
  started = false;
  FreeLibrary(library);
  library = nullptr;
  return ZK_OK;
}

// Probes with its own library reference and leaves ws, library and started untouched. A successful
// start is undone at once, so a true answer does not replace NetStartup.
bool IsWinsockAvailable() {
  if (started) return true;
  HMODULE lib = LoadLibraryA("ws2_32.dll");
  if (!lib) return false;
  auto startup = reinterpret_cast<PFN_WSAStartup>(GetProcAddress(lib, "WSAStartup"));
  auto cleanup = reinterpret_cast<PFN_WSACleanup>(GetProcAddress(lib, "WSACleanup"));
  bool ok = false;
  if (startup && cleanup) {
    WSADATA data;
    int r = startup(0x0202, &data);
    if (r == WSAVERNOTSUPPORTED && (data.wHighVersion & 0xFF) >= 2)
      r = startup(data.wHighVersion, &data);
    if (r == 0) {
      ok = true;
      cleanup();
    }
  }
  FreeLibrary(lib);
  return ok;
}

bool NetIsStarted() { return started; }

u32 GetLocalAddress(u32 index) { return started ? InterfaceAddress(index) : 0; }

void* GetHostByName(const char* name) { return started ? ws.gethostbyname(name) : nullptr; }

ZKSTATUS GetHostName(char* buffer, u32 size) {
  if (!started) return ZK_NOT_STARTED;
  if (ws.gethostname(buffer, static_cast<int>(size)) != 0) return LastStatus();
  return ZK_OK;
}

u16 HostToNetShort(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
u16 NetToHostShort(u16 v) { return HostToNetShort(v); }
// Swaps the bytes without asking for the host's order, so it assumes a little-endian host:
// 0x01020304 becomes 0x04030201. The same swap serves both directions.
u32 HostToNetLong(u32 v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
u32 NetToHostLong(u32 v) { return HostToNetLong(v); }

namespace {
// Parses four decimal fields 0-255; false for anything else.
bool ParseFields(const char* text, u32* out) {
  u8 b[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    u32 v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<u32>(*p++ - '0');
      // Checked after each digit, so v cannot overflow: "256" fails on its third digit and "0001"
      // on its fourth.
      if (++digits > 3 || v > 255) return false;
    }
    b[i] = static_cast<u8>(v);
    // Also catches a text that ends early: for "1.2.3" the character after the third field is the
    // NUL, not a point.
    if (i < 3 && *p++ != '.') return false;
  }
  if (*p != '\0') return false;
  std::memcpy(out, b, 4);  // network order: the first field is the first byte
  return true;
}
}  // namespace

u32 ParseDottedQuad(const char* text) {
  if (!text) return 0;
  u32 a;
  return ParseFields(text, &a) ? a : 0xFFFFFFFFu;
}

bool IsDottedQuad(const char* text) {
  u32 a;
  return text && ParseFields(text, &a);
}

const char* FormatDottedQuad(u32 address) {
  static char text[16];
  const u8* b = reinterpret_cast<const u8*>(&address);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

u32 NetSocketCount() { return socketCount; }

// ---- NET_SOCKET ----

NET_SOCKET::NET_SOCKET()
    : m_handle(INVALID_SOCKET), m_family(NET_FAMILY_IPV4), m_mask(0), m_suspended(0),
      m_window(nullptr), m_rxThread(nullptr), m_evThread(nullptr), m_evThreadId(0),
      m_netEvent(nullptr), m_evStop(nullptr), m_semaphore(nullptr), m_mode(0), m_overlapped{},
      m_ovEvent(nullptr), m_rxLength(0), m_rxBuffer(nullptr), m_rxFlags(0), m_rxStop(nullptr) {}

// The window goes first so that no notification reaches the object during the rest. m_netEvent and
// m_semaphore are released only after Close, which waits for a thread still using them.
NET_SOCKET::~NET_SOCKET() {
  if (m_window) DestroyWindow(static_cast<HWND>(m_window));
  m_window = nullptr;
  (void)Close();  // a destructor has nowhere to report it
  if (m_netEvent && started) ws.WSACloseEvent(m_netEvent);
  if (m_ovEvent && started) ws.WSACloseEvent(m_ovEvent);
  if (m_semaphore) CloseHandle(m_semaphore);
  delete[] m_rxBuffer;
}

ZKSTATUS NET_SOCKET::Ready() const { return started ? ZK_OK : ZK_NOT_STARTED; }

// Tells whether the turn was taken, and the caller must pair a true answer with Give. There is no
// semaphore outside thread mode, so calls there run without waiting. The turn does not nest: a
// method that holds it must not call another that takes it, or it would wait for itself. This is
// why SendAll and ReceiveAll leave it to Send and Receive.
bool NET_SOCKET::Take() {
  if (!m_semaphore) return false;
  (void)WaitPumping(m_semaphore);  // fails only for a bad handle, and ours is live
  return true;
}

void NET_SOCKET::Give() {
  if (m_semaphore) SetEvent(m_semaphore);
}

// Waits for the handle while still dispatching this thread's messages; a plain wait could deadlock
// with a thread that sends a message to one of its windows. Hooks and other window procedures may
// therefore run before this returns.
ZKSTATUS NET_SOCKET::WaitPumping(void* handle) {
  for (;;) {
    HANDLE h = handle;
    // With one handle, WAIT_OBJECT_0 means that handle is signalled and WAIT_OBJECT_0 + 1 means
    // messages have arrived, which the loop below drains before waiting again.
    DWORD r = MsgWaitForMultipleObjects(1, &h, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return ZK_OK;
    if (r == WAIT_FAILED) return ZK_WINERR_BASE + GetLastError();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

// A zero mask opens a plain socket without notification, and mode is then not examined. Otherwise
// the two modes exclude each other: an object that still has a window or a network event from one
// mode gets ZK_BAD_PARAMETER for the other. Any failure after Create closes the new socket again.
ZKSTATUS NET_SOCKET::Open(u32 family, u32 type, u32 mask, u32 mode) {
  ZKSTATUS rc = Create(family, type);
  if (rc != ZK_OK) return rc;
  m_mask = mask;
  if (mask) {
    if (mode == NET_MODE_WINDOW && !m_netEvent) rc = StartWindow();
    else if (mode == NET_MODE_EVENT && !m_window) rc = StartEventThread();
    else rc = ZK_BAD_PARAMETER;
  }
  if (rc != ZK_OK) {
    (void)Close();  // already failing: the first status stands
    return rc;
  }
  m_mode = mode;
  return ZK_OK;
}

// Expects an object without an open socket, because m_handle is overwritten, not closed. The type
// goes to Winsock unchanged, and the overlapped flag is what lets ReceiveThread wait for data and
// its stop event together.
ZKSTATUS NET_SOCKET::Create(u32 family, u32 type) {
  if (!started) return ZK_NOT_STARTED;
  if (family != NET_FAMILY_IPV4) return ZK_PROTOCOL;
  if (type < NET_STREAM || type > NET_RAW) return ZK_PROTOCOL;
  SOCKET s = ws.WSASocketA(AF_INET_WS, static_cast<int>(type), 0, nullptr, 0,
                           WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return LastStatus();
  m_family = family;
  m_handle = s;
  ++socketCount;
  return ZK_OK;
}

ZKSTATUS NET_SOCKET::StartWindow() {
  WNDCLASSEXA c{};
  // The class is registered once per module instance and shared by later sockets.
  if (!GetClassInfoExA(static_cast<HINSTANCE>(instance), kWindowClass, &c)) {
    c = WNDCLASSEXA{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = NotifyProc;
    c.hInstance = static_cast<HINSTANCE>(instance);
    c.lpszClassName = kWindowClass;
    if (!RegisterClassExA(&c)) return ZK_WINERR_BASE + GetLastError();
  }
  HWND w = CreateWindowExA(0, kWindowClass, kWindowClass, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                           static_cast<HINSTANCE>(instance), nullptr);
  if (!w) return ZK_WINERR_BASE + GetLastError();
  // The property must be in place before WSAAsyncSelect, or the first notifications would find no
  // socket and be lost.
  if (!SetPropA(w, kProp, this)) {
    DestroyWindow(w);
    return ZK_UNKNOWN;
  }
  // The mask keeps the six low event bits, one for each hook. This call also makes the socket
  // non-blocking.
  if (ws.WSAAsyncSelect(m_handle, w, NET_NOTIFY_MESSAGE, static_cast<long>(m_mask & 0x3F)) != 0) {
    ZKSTATUS rc = LastStatus();
    DestroyWindow(w);
    return rc;
  }
  // Set only after everything has succeeded, so after a failure the object does not refer to a
  // destroyed window.
  m_window = w;
  return ZK_OK;
}

ZKSTATUS NET_SOCKET::StartEventThread() {
  m_netEvent = ws.WSACreateEvent();
  m_evStop = ws.WSACreateEvent();
  ZKSTATUS rc = ZK_OK;
  if (!m_netEvent || !m_evStop) rc = LastStatus();
  if (rc == ZK_OK &&
      ws.WSAEventSelect(m_handle, m_netEvent, static_cast<long>(m_mask & 0x3F)) != 0)
    rc = LastStatus();
  if (rc == ZK_OK) {
    // Auto-reset, so one waiter passes per signal, and created signalled, so the first Take
    // succeeds at once.
    m_semaphore = CreateEventA(nullptr, FALSE, TRUE, nullptr);  // one holder at a time
    if (!m_semaphore) rc = ZK_WINERR_BASE + GetLastError();
  }
  if (rc == ZK_OK) {
    DWORD id = 0;
    m_evThread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(EventThread),
                              this, 0, &id);
    if (!m_evThread) rc = ZK_WINERR_BASE + GetLastError();
    m_evThreadId = id;
  }
  // Members are cleared along with their handles; otherwise Close or the destructor would use or
  // close them a second time.
  if (rc != ZK_OK) {
    if (m_netEvent) ws.WSACloseEvent(m_netEvent);
    if (m_evStop) ws.WSACloseEvent(m_evStop);
    if (m_semaphore) CloseHandle(m_semaphore);
    m_netEvent = m_evStop = m_semaphore = nullptr;
  }
  return rc;
}

// Waits for network events and calls the matching hooks on this thread, not on the one that opened
// the socket. It ends with 0 when m_evStop is set, or with the status of a failed wait or query.
u32 NET_SOCKET::EventThread(void* self) {
  auto* s = static_cast<NET_SOCKET*>(self);
  for (;;) {
    // The wait reports the lowest signalled index, so the stop event comes first and wins over
    // pending network events.
    WSAEVENT events[2] = {s->m_evStop, s->m_netEvent};
    DWORD r = ws.WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (r == WSA_WAIT_EVENT_0) return 0;
    // WSAEnumNetworkEvents also resets m_netEvent; without that the next wait would return at
    // once.
    WSANETWORKEVENTS ne{};
    ZKSTATUS failure = ZK_OK;
    if (r == WSA_WAIT_FAILED) failure = LastStatus();
    else if (ws.WSAEnumNetworkEvents(s->m_handle, s->m_netEvent, &ne) != 0) failure = LastStatus();
    static const struct {
      u32 bit;
      int index;
      void (NET_SOCKET::*hook)(ZKSTATUS);
    } order[] = {{NET_EV_CLOSE, 5, &NET_SOCKET::OnClose},
                 {NET_EV_ACCEPT, 3, &NET_SOCKET::OnAccept},
                 {NET_EV_CONNECT, 4, &NET_SOCKET::OnConnect},
                 {NET_EV_OOB, 2, &NET_SOCKET::OnOutOfBand},
                 {NET_EV_READ, 0, &NET_SOCKET::OnReceive},
                 {NET_EV_WRITE, 1, &NET_SOCKET::OnSend}};
    for (const auto& o : order) {
      // Events outside the mask are skipped, also for a failure: with only read and write in the
      // mask, OnReceive gets it, as it stands before OnSend in the table.
      if (!(s->m_mask & o.bit)) continue;
      if (failure != ZK_OK) {
        (s->*o.hook)(failure);  // a failure goes to the first hook only
        return failure;         // and ends the watch: waiting again would spin
      }
      if (ne.lNetworkEvents & static_cast<long>(o.bit))
        (s->*o.hook)(NetStatusOf(ne.iErrorCode[o.index]));
    }
  }
}

// Makes the socket blocking for a while in window mode. Notification must be cancelled first,
// because Winsock refuses to clear non-blocking mode while WSAAsyncSelect is active.
void NET_SOCKET::Suspend() {
  ws.WSAAsyncSelect(m_handle, nullptr, 0, 0);
  u32 off = 0;
  ws.ioctlsocket(m_handle, FIONBIO_WS, &off);
  m_suspended = 1;
}

// Selecting the events again also makes the socket non-blocking, so no separate ioctlsocket call
// is needed.
void NET_SOCKET::Resume() {
  ws.WSAAsyncSelect(m_handle, static_cast<HWND>(m_window), NET_NOTIFY_MESSAGE,
                    static_cast<long>(m_mask & 0x3F));
  m_suspended = 0;
}

// The family is changed to Winsock's number in the caller's own structure and changed back
// afterwards, on failure too. The status is read before Give, whose SetEvent could replace the
// error.
ZKSTATUS NET_SOCKET::Bind(NET_ADDRESS* a, u32 size) {
  if (!started) return ZK_NOT_STARTED;
  if (!a) return ZK_BAD_PARAMETER;
  if (a->Family == NET_FAMILY_IPV4) a->Family = AF_INET_WS;
  bool held = Take();
  int r = ws.bind(m_handle, reinterpret_cast<SOCKADDR_WS*>(a), static_cast<int>(size));
  ZKSTATUS rc = r != 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  if (a->Family == AF_INET_WS) a->Family = NET_FAMILY_IPV4;
  return rc;
}

ZKSTATUS NET_SOCKET::Bind(u16 port, const char* address) {
  if (!started) return ZK_NOT_STARTED;
  if (m_family != NET_FAMILY_IPV4) return ZK_PROTOCOL;
  // A text that is no address would read as 255.255.255.255.
  if (address && !IsDottedQuad(address)) return ZK_BAD_PARAMETER;
  NET_ADDRESS a{};
  a.Family = NET_FAMILY_IPV4;
  // Winsock wants the port in network order: 80, or 0x0050, is stored as 0x5000. The address needs
  // no swap, since ParseFields already writes it in that order.
  a.Port = HostToNetShort(port);
  a.Address = address ? ParseDottedQuad(address) : INADDR_ANY_WS;
  return Bind(&a, sizeof a);
}

ZKSTATUS NET_SOCKET::Listen(u32 backlog) {
  if (!started) return ZK_NOT_STARTED;
  bool held = Take();
  ZKSTATUS rc = ws.listen(m_handle, static_cast<int>(backlog)) != 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  return rc;
}

// Expects accepted to hold no socket, as its handle is overwritten. The new socket takes over this
// one's family, mask and receive flags and, when the mask is not zero, gets a window or thread of
// its own. If that start fails the new socket is closed, though address and size are already
// filled in.
ZKSTATUS NET_SOCKET::Accept(NET_SOCKET* accepted, NET_ADDRESS* address, u32* size) {
  if (!started) return ZK_NOT_STARTED;
  if (!accepted) return ZK_BAD_PARAMETER;
  bool held = Take();
  int len = size ? static_cast<int>(*size) : 0;
  SOCKET s = ws.accept(m_handle, reinterpret_cast<SOCKADDR_WS*>(address), size ? &len : nullptr);
  // The status is taken while the turn is held; the fields below are changed only once a socket
  // has really arrived.
  ZKSTATUS rc = s == INVALID_SOCKET ? LastStatus() : ZK_OK;
  if (held) Give();
  if (rc != ZK_OK) return rc;
  if (size) *size = static_cast<u32>(len);
  if (address) address->Family = NET_FAMILY_IPV4;
  accepted->m_family = m_family;
  accepted->m_mask = m_mask;
  accepted->m_rxFlags = m_rxFlags;
  accepted->m_handle = s;
  ++socketCount;
  if (m_mask) {
    rc = m_window ? accepted->StartWindow() : accepted->StartEventThread();
    if (rc != ZK_OK) {
      (void)accepted->Close();  // already failing: the first status stands
      return rc;
    }
    accepted->m_mode = m_mode;
  }
  return ZK_OK;
}

ZKSTATUS NET_SOCKET::Connect(NET_ADDRESS* a, u32 size) {
  if (!started) return ZK_NOT_STARTED;
  if (!a) return ZK_BAD_PARAMETER;
  // Without connect events nobody would hear the outcome of a non-blocking connect, so the call is
  // made to block. With them, a would-block status is the normal answer and OnConnect brings the
  // result.
  bool suspend = m_window && !(m_mask & NET_EV_CONNECT);
  if (suspend) Suspend();
  if (a->Family == NET_FAMILY_IPV4) a->Family = AF_INET_WS;
  bool held = Take();
  int r = ws.connect(m_handle, reinterpret_cast<SOCKADDR_WS*>(a), static_cast<int>(size));
  ZKSTATUS rc = r != 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  if (a->Family == AF_INET_WS) a->Family = NET_FAMILY_IPV4;
  if (suspend) Resume();
  return rc;
}

ZKSTATUS NET_SOCKET::Connect(u16 port, const char* address) {
  if (!started) return ZK_NOT_STARTED;
  if (m_family != NET_FAMILY_IPV4) return ZK_PROTOCOL;
  // No address, or one that is not four fields, connects nowhere.
  if (!IsDottedQuad(address)) return ZK_BAD_PARAMETER;
  NET_ADDRESS a{};
  a.Family = NET_FAMILY_IPV4;
  a.Port = HostToNetShort(port);
  a.Address = ParseDottedQuad(address);
  return Connect(&a, sizeof a);
}

// Stops the threads first, then closes the socket, then the stop events they were waiting on. It
// may be called again, since what has been released is marked as gone. The first failure is
// reported in the order event thread, receive thread, socket, but no failure stops the remaining
// steps.
ZKSTATUS NET_SOCKET::Close() {
  bool held = Take();
  ZKSTATUS rxRc = ZK_OK, evRc = ZK_OK, closeRc = ZK_OK;
  if (m_rxStop && started) ws.WSASetEvent(m_rxStop);
  if (m_rxThread) {
    // The turn is given up during the wait because the thread may be in a hook that needs it to
    // finish.
    if (held) Give();
    rxRc = WaitPumping(m_rxThread);
    if (held) Take();
    CloseHandle(m_rxThread);
    m_rxThread = nullptr;
  }
  // A hook that calls Close runs on the event thread itself, which cannot wait for its own end.
  // The thread handle and m_evStop are then kept, because the loop still uses the event.
  if (m_evThread && m_evThreadId != GetCurrentThreadId()) {
    if (m_evStop && started) ws.WSASetEvent(m_evStop);
    if (held) Give();
    evRc = WaitPumping(m_evThread);
    if (held) Take();
    CloseHandle(m_evThread);
    m_evThread = nullptr;
  }
  if (m_handle != INVALID_SOCKET && started) {
    if (ws.closesocket(m_handle) == 0) {
      m_handle = INVALID_SOCKET;
      // The test keeps the count from wrapping below 0, as NetCleanup may have reset it while this
      // socket was open.
      if (socketCount) --socketCount;
    } else {
      // m_handle is kept after a failure, so a later Close can try again.
      closeRc = LastStatus();
    }
  }
  if (held) Give();
  if (started) {
    if (m_rxStop) ws.WSACloseEvent(m_rxStop);
    if (m_evStop && !m_evThread) ws.WSACloseEvent(m_evStop);
  }
  m_rxStop = nullptr;
  if (!m_evThread) m_evStop = nullptr;
  return evRc != ZK_OK ? evRc : rxRc != ZK_OK ? rxRc : closeRc;
}

// length is the buffer size on entry and the bytes received on return, or 0 after an error. ZK_OK
// with 0 bytes on a stream means the peer has finished sending. Flags other than out-of-band and
// peek are dropped.
ZKSTATUS NET_SOCKET::Receive(void* buffer, u32* length, u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  if (!length) return ZK_BAD_PARAMETER;
  bool held = Take();
  int n = ws.recv(m_handle, static_cast<char*>(buffer), static_cast<int>(*length),
                  static_cast<int>(flags & (MSG_OOB_WS | MSG_PEEK_WS)));
  ZKSTATUS rc = n < 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  *length = n < 0 ? 0 : static_cast<u32>(n);
  return rc;
}

ZKSTATUS NET_SOCKET::ReceiveFrom(void* buffer, u32* length, char* address, u16* port,
                                 u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  if (!length) return ZK_BAD_PARAMETER;
  NET_ADDRESS from{};
  int fromSize = sizeof from;
  bool held = Take();
  int n = ws.recvfrom(m_handle, static_cast<char*>(buffer), static_cast<int>(*length),
                      static_cast<int>(flags & (MSG_OOB_WS | MSG_PEEK_WS)),
                      reinterpret_cast<SOCKADDR_WS*>(&from), &fromSize);
  ZKSTATUS rc = n < 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  *length = n < 0 ? 0 : static_cast<u32>(n);
  if (rc == ZK_OK) {
    // The address buffer must have room for 16 bytes, the longest dotted text with its NUL.
    if (address) std::strcpy(address, FormatDottedQuad(from.Address));
    if (port) *port = NetToHostShort(from.Port);
  }
  return rc;
}

// On return length is the number of bytes Winsock took, which may be fewer than asked; SendAll
// repeats the call for the rest.
ZKSTATUS NET_SOCKET::Send(const void* buffer, u32* length, u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  if (!length) return ZK_BAD_PARAMETER;
  bool held = Take();
  int n = ws.send(m_handle, static_cast<const char*>(buffer), static_cast<int>(*length),
                  static_cast<int>(flags & (MSG_OOB_WS | MSG_DONTROUTE_WS)));
  ZKSTATUS rc = n < 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  *length = n < 0 ? 0 : static_cast<u32>(n);
  return rc;
}

ZKSTATUS NET_SOCKET::SendTo(const void* buffer, u32* length, u16 port, const char* address,
                            u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  if (m_family != NET_FAMILY_IPV4) return ZK_PROTOCOL;
  // This also refuses a null address, which ParseDottedQuad alone would turn into 0.
  if (!IsDottedQuad(address)) return ZK_BAD_PARAMETER;
  NET_ADDRESS a{};
  a.Family = NET_FAMILY_IPV4;
  a.Port = HostToNetShort(port);
  a.Address = ParseDottedQuad(address);
  return SendTo(buffer, length, &a, sizeof a, flags);
}

ZKSTATUS NET_SOCKET::SendTo(const void* buffer, u32* length, NET_ADDRESS* a, u32 size,
                            u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  if (!length || !a) return ZK_BAD_PARAMETER;
  if (a->Family == NET_FAMILY_IPV4) a->Family = AF_INET_WS;
  bool held = Take();
  int n = ws.sendto(m_handle, static_cast<const char*>(buffer), static_cast<int>(*length),
                    static_cast<int>(flags & (MSG_OOB_WS | MSG_DONTROUTE_WS)),
                    reinterpret_cast<SOCKADDR_WS*>(a), static_cast<int>(size));
  ZKSTATUS rc = n < 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  if (a->Family == AF_INET_WS) a->Family = NET_FAMILY_IPV4;
  *length = n < 0 ? 0 : static_cast<u32>(n);
  return rc;
}

// Repeats Receive until length bytes are there: for 100 bytes, a first answer of 60 is followed by
// a request for 40. A stream that ends early gives ZK_SOCKET_READ_FAILED, and what did arrive
// stays in the buffer without being counted for the caller.
ZKSTATUS NET_SOCKET::ReceiveAll(void* buffer, u32 length, u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  // Unless read events are wanted, window notification is turned off, so that Receive waits for
  // data instead of returning a would-block status.
  bool suspend = m_window && !(m_mask & NET_EV_READ);
  if (suspend) Suspend();
  u8* p = static_cast<u8*>(buffer);
  u32 got = 0;
  ZKSTATUS rc = ZK_OK;
  if (flags & MSG_PEEK_WS) {
    // Each peek starts at the buffer's start; a peer that stops short is given
    // about the receive time-out (30 s) of 1-ms looks, never an endless spin.
    for (u32 tries = 0; tries < 30000; ++tries) {
      u32 n = length;
      rc = Receive(p, &n, flags);
      if (rc != ZK_OK || n == 0) break;
      // A peek does not remove data, so the answers are not added up: one look must show the whole
      // length.
      if (n >= length) {
        got = length;
        break;
      }
      Sleep(1);
    }
  } else {
    while (got < length) {
      u32 n = length - got;
      rc = Receive(p + got, &n, flags);
      if (rc != ZK_OK || n == 0) break;  // an error, or the peer sends no more
      got += n;
    }
  }
  if (suspend) Resume();
  if (rc != ZK_OK) return rc;
  return got < length ? ZK_SOCKET_READ_FAILED : ZK_OK;
}

// The sending counterpart of ReceiveAll: it moves on by what each Send took, and notification is
// suspended unless write events are wanted. A length of 0 succeeds without a Send.
ZKSTATUS NET_SOCKET::SendAll(const void* buffer, u32 length, u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  bool suspend = m_window && !(m_mask & NET_EV_WRITE);
  if (suspend) Suspend();
  const u8* p = static_cast<const u8*>(buffer);
  u32 sent = 0;
  ZKSTATUS rc = ZK_OK;
  while (sent < length) {
    u32 n = length - sent;
    rc = Send(p + sent, &n, flags);
    if (rc != ZK_OK || n == 0) break;
    sent += n;
  }
  if (suspend) Resume();
  if (rc != ZK_OK) return rc;
  return sent < length ? ZK_SOCKET_WRITE_FAILED : ZK_OK;
}

// size is the room in a on entry and the length written on return; after a failure it keeps its
// old value.
ZKSTATUS NET_SOCKET::GetSockName(NET_ADDRESS* a, u32* size) {
  if (!started) return ZK_NOT_STARTED;
  if (!a || !size) return ZK_BAD_PARAMETER;
  int len = static_cast<int>(*size);
  bool held = Take();
  ZKSTATUS rc = ws.getsockname(m_handle, reinterpret_cast<SOCKADDR_WS*>(a), &len) != 0
                    ? LastStatus() : ZK_OK;
  if (held) Give();
  if (rc == ZK_OK) {
    *size = static_cast<u32>(len);
    a->Family = NET_FAMILY_IPV4;
  }
  return rc;
}

ZKSTATUS NET_SOCKET::GetPeerName(NET_ADDRESS* a, u32* size) {
  if (!started) return ZK_NOT_STARTED;
  if (!a || !size) return ZK_BAD_PARAMETER;
  int len = static_cast<int>(*size);
  bool held = Take();
  ZKSTATUS rc = ws.getpeername(m_handle, reinterpret_cast<SOCKADDR_WS*>(a), &len) != 0
                    ? LastStatus() : ZK_OK;
  if (held) Give();
  if (rc == ZK_OK) {
    *size = static_cast<u32>(len);
    a->Family = NET_FAMILY_IPV4;
  }
  return rc;
}

// option and level are the class's own codes, translated on the way: option 4 at level 0 asks for
// the receive buffer size.
ZKSTATUS NET_SOCKET::GetOption(u32 option, void* value, u32* size, u32 level) {
  if (!started) return ZK_NOT_STARTED;
  if (!value || !size) return ZK_BAD_PARAMETER;
  int len = static_cast<int>(*size);
  bool held = Take();
  ZKSTATUS rc = ws.getsockopt(m_handle, LevelOf(level), OptionOf(option),
                              static_cast<char*>(value), &len) != 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  if (rc == ZK_OK) *size = static_cast<u32>(len);
  return rc;
}

ZKSTATUS NET_SOCKET::SetOption(u32 option, const void* value, u32 size, u32 level) {
  if (!started) return ZK_NOT_STARTED;
  if (!value) return ZK_BAD_PARAMETER;
  bool held = Take();
  ZKSTATUS rc = ws.setsockopt(m_handle, LevelOf(level), OptionOf(option),
                              static_cast<const char*>(value), static_cast<int>(size)) != 0
                    ? LastStatus() : ZK_OK;
  if (held) Give();
  return rc;
}

// Commands 0, 1 and 2 pick from the table: blocking mode, bytes ready to read, and the out-of-band
// mark. argument carries the value in for the first and the answer out for the others.
ZKSTATUS NET_SOCKET::IoControl(u32 command, u32* argument) {
  if (!started) return ZK_NOT_STARTED;
  static const long codes[] = {FIONBIO_WS, FIONREAD_WS, SIOCATMARK_WS};
  if (command > 2 || !argument) return ZK_BAD_PARAMETER;
  bool held = Take();
  ZKSTATUS rc = ws.ioctlsocket(m_handle, codes[command], argument) != 0 ? LastStatus() : ZK_OK;
  if (held) Give();
  return rc;
}

// Sets the same limit for receiving and sending; to Winsock 0 means no limit. If the second call
// fails, the receive limit has already changed.
ZKSTATUS NET_SOCKET::SetTimeouts(u32 milliseconds) {
  if (!started) return ZK_NOT_STARTED;
  DWORD ms = milliseconds;
  const char* v = reinterpret_cast<const char*>(&ms);
  if (ws.setsockopt(m_handle, SOL_SOCKET_WS, SO_RCVTIMEO_WS, v, sizeof ms) != 0 ||
      ws.setsockopt(m_handle, SOL_SOCKET_WS, SO_SNDTIMEO_WS, v, sizeof ms) != 0)
    return LastStatus();
  return ZK_OK;
}

uintptr_t NET_SOCKET::GetHandle() const { return m_handle; }
// Only stores the value: a socket held before is not closed, and socketCount does not change.
void NET_SOCKET::SetHandle(uintptr_t handle) { m_handle = handle; }

ZKSTATUS NET_SOCKET::StartReceiveThread(u32 length, u32 flags) {
  if (!started) return ZK_NOT_STARTED;
  // The buffer and its length last as long as the object. After a first call with 512, a later
  // call with 2048 still receives 512 bytes at a time.
  if (!m_rxBuffer) {
    m_rxBuffer = new (std::nothrow) u8[length ? length : 1];
    if (!m_rxBuffer) return ZK_NO_MEMORY;
    m_rxLength = length;
  }
  m_ovEvent = ws.WSACreateEvent();
  m_rxStop = ws.WSACreateEvent();
  if (!m_ovEvent || !m_rxStop) return LastStatus();
  // Set before the thread exists, because ReceiveThread reads it for its first receive.
  m_rxFlags = flags;
  m_rxThread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(ReceiveThread),
                            this, 0, nullptr);
  if (!m_rxThread) return ZK_WINERR_BASE + GetLastError();
  return ZK_OK;
}

// Receives into m_rxBuffer over and over, handing each result to OnReceiveComplete on this thread.
// The next round overwrites the buffer, so the hook must take the data before it returns. A
// failure is handed over once and then ends the thread.
u32 NET_SOCKET::ReceiveThread(void* self) {
  auto* s = static_cast<NET_SOCKET*>(self);
  for (;;) {
    OVERLAPPED* ov = reinterpret_cast<OVERLAPPED*>(s->m_overlapped);
    // The structure and its event are prepared afresh each round, so a finished receive cannot be
    // mistaken for the new one.
    std::memset(ov, 0, sizeof *ov);
    ov->hEvent = s->m_ovEvent;
    ResetEvent(s->m_ovEvent);
    WSABUF buf{s->m_rxLength, reinterpret_cast<char*>(s->m_rxBuffer)};
    // Winsock writes the received flags back into this variable, so it is loaded again from
    // m_rxFlags for each receive.
    DWORD bytes = 0, flags = s->m_rxFlags;
    NET_ADDRESS from{};
    int fromSize = sizeof from;
    ZKSTATUS rc = ZK_OK;
    if (ws.WSARecvFrom(s->m_handle, &buf, 1, &bytes, &flags,
                       reinterpret_cast<SOCKADDR_WS*>(&from), &fromSize, ov, nullptr) != 0) {
      int e = ws.WSAGetLastError();
      // A pending receive is the normal case when no data is waiting; any other error means that
      // no receive was started, so there is nothing to wait for.
      if (e != WSA_IO_PENDING) {
        rc = NetStatusOf(e);
      } else {
        WSAEVENT events[2] = {s->m_rxStop, s->m_ovEvent};
        DWORD r = ws.WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
        if (r == WSA_WAIT_EVENT_0) return 0;
        if (!ws.WSAGetOverlappedResult(s->m_handle, ov, &bytes, FALSE, &flags))
          rc = LastStatus();
      }
    }
    from.Family = NET_FAMILY_IPV4;
    s->OnReceiveComplete(rc, bytes, &from, flags);
    if (rc != ZK_OK) return rc;
  }
}
