// Winsock 2 over BSD sockets (see Sockets.h).
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdio>

#include "platform/Handles.h"
#include "platform/Internal.h"
#include "platform/Threads.h"

namespace {

thread_local int lastError = 0;

int Fail(int error) {
  lastError = error;
  return SOCKET_ERROR;
}

int WsaOf(int e, bool blocking) {
  switch (e) {
    case 0: return 0;
    case EAGAIN: return blocking ? WSAETIMEDOUT : WSAEWOULDBLOCK;  // blocking: SO_*TIMEO ran out
    case EINTR: return WSAEINTR;
    case EBADF: case ENOTSOCK: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// Per-socket state beside the descriptor.
struct Sock {
  int fd = -1;
  bool blocking = true;
  bool listening = false;
  bool connecting = false;
  long armed = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  // WSAAsyncSelect
  HWND window = nullptr;
  UINT message = 0;
  long asyncMask = 0;
  std::thread watcher;
  int watcherStop = -1;
  int watcherWake = -1;  // the mask or window changed
  short watching = 0;    // what the watcher's poll waits for now
  // WSAEventSelect
  WSAEVENT event = nullptr;
  long eventMask = 0;
  long pending = 0;
  int pendingError[FD_MAX_EVENTS] = {};
  // Overlapped receive
  std::thread receiver;
  int receiverStop = -1;
  OVERLAPPED* overlapped = nullptr;
  bool overlappedDone = false;
  DWORD overlappedBytes = 0;
  int overlappedError = 0;
};

struct State {
  std::mutex m;
  int started = 0;
  std::map<SOCKET, std::shared_ptr<Sock>> sockets;
};

State& S() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<Sock> Find(SOCKET s) {
  State& st = S();
  std::lock_guard<std::mutex> g(st.m);
  auto it = st.sockets.find(s);
  return it == st.sockets.end() ? nullptr : it->second;
}

// The socket when Winsock is started and the handle is a socket; else the error set.
std::shared_ptr<Sock> Use(SOCKET s) {
  {
    State& st = S();
    std::lock_guard<std::mutex> g(st.m);
    if (st.started == 0) {
      lastError = WSANOTINITIALISED;
      return nullptr;
    }
  }
  auto k = Find(s);
  if (!k) lastError = WSAENOTSOCK;
  return k;
}

int BitIndex(long bit) {
  int i = 0;
  while (bit > 1) {
    bit >>= 1;
    ++i;
  }
  return i;
}

// What poll() must watch for the events still armed in mask.
short PollFor(const Sock& k, long mask) {
  long want = mask & k.armed;
  short ev = 0;
  if (want & (FD_READ | FD_ACCEPT)) ev |= POLLIN;
  if (want & FD_OOB) ev |= POLLPRI;
  if (want & (FD_WRITE | FD_CONNECT)) ev |= POLLOUT;
  if (want & FD_CLOSE) ev |= POLLRDHUP;
  return ev;
}

// Turns poll() results into network events (each reported once until re-armed).
long Collect(Sock& k, long mask, short revents, int* errors) {
  long want = mask & k.armed;
  long got = 0;
  auto report = [&](long bit, int error) {
    if (!(want & bit)) return;
    got |= bit;
    errors[BitIndex(bit)] = error;
    k.armed &= ~bit;
  };
  if (revents & POLLIN) {
    if (k.listening) {
      report(FD_ACCEPT, 0);
    } else {
      char c;
      ssize_t n = ::recv(k.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) report(FD_READ, 0);
      else if (n == 0) report(FD_CLOSE, 0);
      else if (errno != EAGAIN) report(FD_CLOSE, WsaOf(errno, false));
    }
  }
  if (revents & POLLPRI) report(FD_OOB, 0);
  if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (!k.connecting) report(FD_CLOSE, WsaOf(soError, false));
  }
  if (revents & (POLLOUT | POLLERR | POLLHUP)) {
    if (k.connecting) {
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      k.connecting = false;
      report(FD_CONNECT, WsaOf(soError, false));
      if (soError == 0) report(FD_WRITE, 0);
    } else if (revents & POLLOUT) {
      report(FD_WRITE, 0);
    }
  }
  return got;
}

void Wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

void StopThread(std::thread& t, int& stopFd) {
  if (stopFd >= 0) Wake(stopFd);
  if (t.joinable()) t.join();
  if (stopFd >= 0) ::close(stopFd);
  stopFd = -1;
}

void SetBlocking(Sock& k, bool blocking) {
  if (k.blocking == blocking) return;
  int on = blocking ? 0 : 1;
  ::ioctl(k.fd, FIONBIO, &on);
  k.blocking = blocking;
}

// Posts the armed events of a WSAAsyncSelect socket to its window. The thread lives
// until the socket closes; a new mask only wakes it (suspending notifications around
// every blocking call must stay cheap).
void Watch(std::shared_ptr<Sock> k, SOCKET s) {
  State& st = S();
  for (;;) {
    pollfd fds[3] = {{k->watcherStop, POLLIN, 0}, {k->watcherWake, POLLIN, 0}, {k->fd, 0, 0}};
    HWND window;
    UINT message;
    long mask;
    {
      std::lock_guard<std::mutex> g(st.m);
      fds[2].events = PollFor(*k, k->asyncMask);
      k->watching = fds[2].events;
      window = k->window;
      message = k->message;
      mask = k->asyncMask;
    }
    // Nothing armed: wait for a change, and look again now and then (a recv or a
    // send re-arms without a wake-up).
    int r = ::poll(fds, fds[2].events ? 3 : 2, fds[2].events ? -1 : (mask ? 50 : -1));
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents) {
      uint64_t n;
      ssize_t got = ::read(k->watcherWake, &n, sizeof n);
      (void)got;
      continue;
    }
    if (r <= 0 || !fds[2].revents) continue;
    int errors[FD_MAX_EVENTS] = {};
    long got;
    {
      std::lock_guard<std::mutex> g(st.m);
      if (k->asyncMask != mask) continue;  // changed meanwhile: look again
      got = Collect(*k, mask, fds[2].revents, errors);
    }
    for (long bit = 1; bit <= FD_CLOSE; bit <<= 1) {
      if (got & bit) {
        LPARAM l = static_cast<LPARAM>(bit | (static_cast<long>(errors[BitIndex(bit)]) << 16));
        PostMessageA(window, message, static_cast<WPARAM>(s), l);
      }
    }
  }
}

bool ToHost(const SOCKADDR_WS* a, int size, sockaddr_in* out) {
  if (!a || size < static_cast<int>(sizeof(SOCKADDR_IN_WS))) return lastError = WSAEFAULT, false;
  const auto* in = reinterpret_cast<const SOCKADDR_IN_WS*>(a);
  if (in->sin_family != AF_INET_WS) return lastError = WSAEAFNOSUPPORT, false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = in->sin_port;
  out->sin_addr.s_addr = in->sin_addr;
  return true;
}

int FromHost(const sockaddr_in& in, SOCKADDR_WS* a, int* size) {
  if (!a || !size || *size < static_cast<int>(sizeof(SOCKADDR_IN_WS))) return Fail(WSAEFAULT);
  SOCKADDR_IN_WS w{};
  w.sin_family = AF_INET_WS;
  w.sin_port = in.sin_port;
  w.sin_addr = in.sin_addr.s_addr;
  std::memcpy(a, &w, sizeof w);
  *size = sizeof w;
  return 0;
}

int HostFlags(int flags) {
  int f = 0;
  if (flags & MSG_OOB_WS) f |= MSG_OOB;
  if (flags & MSG_PEEK_WS) f |= MSG_PEEK;
  if (flags & MSG_DONTROUTE_WS) f |= MSG_DONTROUTE;
  return f;
}

// Winsock level and option to the host's; false for one not offered.
bool HostOption(int level, int name, int* hl, int* hn) {
  if (level == SOL_SOCKET_WS) {
    *hl = SOL_SOCKET;
    switch (name) {
      case SO_REUSEADDR_WS: *hn = SO_REUSEADDR; return true;
      case SO_KEEPALIVE_WS: *hn = SO_KEEPALIVE; return true;
      case SO_BROADCAST_WS: *hn = SO_BROADCAST; return true;
      case SO_LINGER_WS: *hn = SO_LINGER; return true;
      case SO_SNDBUF_WS: *hn = SO_SNDBUF; return true;
      case SO_RCVBUF_WS: *hn = SO_RCVBUF; return true;
      case SO_SNDTIMEO_WS: *hn = SO_SNDTIMEO; return true;
      case SO_RCVTIMEO_WS: *hn = SO_RCVTIMEO; return true;
      case SO_ERROR_WS: *hn = SO_ERROR; return true;
      case SO_TYPE_WS: *hn = SO_TYPE; return true;
      default: return false;
    }
  }
  if (level == IPPROTO_TCP_WS && name == TCP_NODELAY_WS) {
    *hl = IPPROTO_TCP;
    *hn = TCP_NODELAY;
    return true;
  }
  if (level == IPPROTO_IP_WS && name == 4) {  // IP_TTL
    *hl = IPPROTO_IP;
    *hn = IP_TTL;
    return true;
  }
  return false;
}

// ---- the routines ----

int WsStartup(WORD version, WSADATA* data) {
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = 0x0202;
  BYTE major = static_cast<BYTE>(version & 0xFF), minor = static_cast<BYTE>(version >> 8);
  if (major < 2 || (major == 2 && minor < 2)) {
    data->wVersion = 0x0202;
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = 0x0202;
  data->iMaxSockets = 0;
  data->iMaxUdpDg = 0;
  std::strcpy(data->szDescription, "BSD sockets");
  std::strcpy(data->szSystemStatus, "Running");
  State& st = S();
  std::lock_guard<std::mutex> g(st.m);
  ++st.started;
  return 0;
}

int WsCleanup() {
  State& st = S();
  std::lock_guard<std::mutex> g(st.m);
  if (st.started == 0) return Fail(WSANOTINITIALISED);
  --st.started;
  return 0;
}

int WsGetLastError() { return lastError; }

SOCKET WsSocket(int af, int type, int protocol, void*, u32, DWORD) {
  {
    State& st = S();
    std::lock_guard<std::mutex> g(st.m);
    if (st.started == 0) return lastError = WSANOTINITIALISED, INVALID_SOCKET;
  }
  if (af != AF_INET_WS) return lastError = WSAEAFNOSUPPORT, INVALID_SOCKET;
  int ht = type == SOCK_STREAM_WS ? SOCK_STREAM : type == SOCK_DGRAM_WS ? SOCK_DGRAM
           : type == SOCK_RAW_WS ? SOCK_RAW : -1;
  if (ht < 0) return lastError = WSAESOCKTNOSUPPORT, INVALID_SOCKET;
  int fd = ::socket(AF_INET, ht | SOCK_CLOEXEC, protocol);
  if (fd < 0) return lastError = WsaOf(errno, false), INVALID_SOCKET;
  auto k = std::make_shared<Sock>();
  k->fd = fd;
  State& st = S();
  std::lock_guard<std::mutex> g(st.m);
  st.sockets[static_cast<SOCKET>(fd)] = k;
  return static_cast<SOCKET>(fd);
}

int WsClose(SOCKET s) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  StopThread(k->watcher, k->watcherStop);
  if (k->watcherWake >= 0) ::close(k->watcherWake);
  k->watcherWake = -1;
  StopThread(k->receiver, k->receiverStop);
  {
    State& st = S();
    std::lock_guard<std::mutex> g(st.m);
    st.sockets.erase(s);
  }
  ::close(k->fd);
  return 0;
}

int WsBind(SOCKET s, const SOCKADDR_WS* a, int size) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  sockaddr_in in;
  if (!ToHost(a, size, &in)) return SOCKET_ERROR;
  if (::bind(k->fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
    return Fail(WsaOf(errno, false));
  return 0;
}

int WsListen(SOCKET s, int backlog) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (::listen(k->fd, backlog) != 0) return Fail(WsaOf(errno, false));
  k->listening = true;
  return 0;
}

SOCKET WsAccept(SOCKET s, SOCKADDR_WS* a, int* size) {
  auto k = Use(s);
  if (!k) return INVALID_SOCKET;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  int fd = ::accept4(k->fd, reinterpret_cast<sockaddr*>(&in), &len, SOCK_CLOEXEC);
  {
    std::lock_guard<std::mutex> g(S().m);
    k->armed |= FD_ACCEPT;
  }
  if (fd < 0) return lastError = WsaOf(errno, k->blocking), INVALID_SOCKET;
  if (a && FromHost(in, a, size) != 0) {
    ::close(fd);
    return INVALID_SOCKET;
  }
  auto n = std::make_shared<Sock>();
  n->fd = fd;
  State& st = S();
  std::lock_guard<std::mutex> g(st.m);
  st.sockets[static_cast<SOCKET>(fd)] = n;
  return static_cast<SOCKET>(fd);
}

int WsConnect(SOCKET s, const SOCKADDR_WS* a, int size) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  sockaddr_in in;
  if (!ToHost(a, size, &in)) return SOCKET_ERROR;
  if (::connect(k->fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    int e = errno;
    if (e == EINPROGRESS) {
      std::lock_guard<std::mutex> g(S().m);
      k->connecting = true;
      return Fail(WSAEWOULDBLOCK);
    }
    return Fail(e == EAGAIN ? WSAETIMEDOUT : WsaOf(e, false));
  }
  std::lock_guard<std::mutex> g(S().m);
  k->armed |= FD_CONNECT | FD_WRITE;
  k->connecting = !k->blocking;
  return 0;
}

int WsRecv(SOCKET s, char* buf, int len, int flags) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return Fail(WSAEFAULT);
  ssize_t n = ::recv(k->fd, buf, static_cast<size_t>(len), HostFlags(flags));
  int e = errno;
  {
    std::lock_guard<std::mutex> g(S().m);
    k->armed |= FD_READ | FD_OOB;
  }
  if (n < 0) return Fail(WsaOf(e, k->blocking));
  return static_cast<int>(n);
}

int WsSend(SOCKET s, const char* buf, int len, int flags) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return Fail(WSAEFAULT);
  ssize_t n = ::send(k->fd, buf, static_cast<size_t>(len), HostFlags(flags) | MSG_NOSIGNAL);
  if (n < 0) {
    int e = errno;
    if (e == EAGAIN) {
      std::lock_guard<std::mutex> g(S().m);
      k->armed |= FD_WRITE;
    }
    return Fail(WsaOf(e, k->blocking));
  }
  return static_cast<int>(n);
}

int WsRecvFrom(SOCKET s, char* buf, int len, int flags, SOCKADDR_WS* from, int* fromSize) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return Fail(WSAEFAULT);
  sockaddr_in in{};
  socklen_t il = sizeof in;
  ssize_t n = ::recvfrom(k->fd, buf, static_cast<size_t>(len), HostFlags(flags),
                         reinterpret_cast<sockaddr*>(&in), &il);
  int e = errno;
  {
    std::lock_guard<std::mutex> g(S().m);
    k->armed |= FD_READ | FD_OOB;
  }
  if (n < 0) return Fail(WsaOf(e, k->blocking));
  if (from && FromHost(in, from, fromSize) != 0) return SOCKET_ERROR;
  return static_cast<int>(n);
}

int WsSendTo(SOCKET s, const char* buf, int len, int flags, const SOCKADDR_WS* to, int toSize) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return Fail(WSAEFAULT);
  sockaddr_in in;
  if (!ToHost(to, toSize, &in)) return SOCKET_ERROR;
  ssize_t n = ::sendto(k->fd, buf, static_cast<size_t>(len), HostFlags(flags) | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&in), sizeof in);
  if (n < 0) return Fail(WsaOf(errno, k->blocking));
  return static_cast<int>(n);
}

int WsName(SOCKET s, SOCKADDR_WS* a, int* size, bool peer) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  int r = peer ? ::getpeername(k->fd, reinterpret_cast<sockaddr*>(&in), &len)
               : ::getsockname(k->fd, reinterpret_cast<sockaddr*>(&in), &len);
  if (r != 0) return Fail(WsaOf(errno, false));
  return FromHost(in, a, size);
}
int WsGetSockName(SOCKET s, SOCKADDR_WS* a, int* size) { return WsName(s, a, size, false); }
int WsGetPeerName(SOCKET s, SOCKADDR_WS* a, int* size) { return WsName(s, a, size, true); }

int WsGetSockOpt(SOCKET s, int level, int name, char* value, int* size) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (!value || !size || *size < 4) return Fail(WSAEFAULT);
  int hl, hn;
  if (!HostOption(level, name, &hl, &hn)) return Fail(WSAENOPROTOOPT);
  if (hn == SO_LINGER && hl == SOL_SOCKET) {
    linger l{};
    socklen_t len = sizeof l;
    if (::getsockopt(k->fd, hl, hn, &l, &len) != 0) return Fail(WsaOf(errno, false));
    u16 w[2] = {static_cast<u16>(l.l_onoff), static_cast<u16>(l.l_linger)};
    std::memcpy(value, w, 4);
    *size = 4;
    return 0;
  }
  if (hl == SOL_SOCKET && (hn == SO_RCVTIMEO || hn == SO_SNDTIMEO)) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(k->fd, hl, hn, &tv, &len) != 0) return Fail(WsaOf(errno, false));
    DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    std::memcpy(value, &ms, 4);
    *size = 4;
    return 0;
  }
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(k->fd, hl, hn, &v, &len) != 0) return Fail(WsaOf(errno, false));
  if (hl == SOL_SOCKET && hn == SO_ERROR) v = WsaOf(v, false);
  if (hl == SOL_SOCKET && hn == SO_TYPE)
    v = v == SOCK_STREAM ? SOCK_STREAM_WS : v == SOCK_DGRAM ? SOCK_DGRAM_WS : SOCK_RAW_WS;
  std::memcpy(value, &v, 4);
  *size = 4;
  return 0;
}

int WsSetSockOpt(SOCKET s, int level, int name, const char* value, int size) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (!value || size < 4) return Fail(WSAEFAULT);
  int hl, hn;
  if (!HostOption(level, name, &hl, &hn) || (hl == SOL_SOCKET && (hn == SO_ERROR || hn == SO_TYPE)))
    return Fail(WSAENOPROTOOPT);
  int r;
  if (hl == SOL_SOCKET && hn == SO_LINGER) {
    u16 w[2];
    std::memcpy(w, value, 4);
    linger l{w[0], w[1]};
    r = ::setsockopt(k->fd, hl, hn, &l, sizeof l);
  } else if (hl == SOL_SOCKET && (hn == SO_RCVTIMEO || hn == SO_SNDTIMEO)) {
    DWORD ms;
    std::memcpy(&ms, value, 4);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    r = ::setsockopt(k->fd, hl, hn, &tv, sizeof tv);
  } else {
    int v;
    std::memcpy(&v, value, 4);
    r = ::setsockopt(k->fd, hl, hn, &v, sizeof v);
  }
  if (r != 0) return Fail(WsaOf(errno, false));
  return 0;
}

int WsIoctlSocket(SOCKET s, long command, u32* arg) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (!arg) return Fail(WSAEFAULT);
  if (command == FIONBIO_WS) {
    std::lock_guard<std::mutex> g(S().m);
    if (*arg == 0 && k->asyncMask != 0) return Fail(WSAEINVAL);  // as Winsock
    SetBlocking(*k, *arg == 0);
    return 0;
  }
  if (command == FIONREAD_WS) {
    int n = 0;
    if (::ioctl(k->fd, FIONREAD, &n) != 0) return Fail(WsaOf(errno, false));
    *arg = static_cast<u32>(n);
    return 0;
  }
  if (command == SIOCATMARK_WS) {
    int mark = ::sockatmark(k->fd);
    if (mark < 0) return Fail(WsaOf(errno, false));
    *arg = mark ? 0 : 1;  // Winsock: TRUE when no out-of-band data waits
    return 0;
  }
  return Fail(WSAEINVAL);
}

int WsIoctl(SOCKET s, DWORD code, void*, DWORD, void* out, DWORD outSize, DWORD* returned,
            OVERLAPPED* ov, void* routine) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (ov || routine) return Fail(WSAEOPNOTSUPP);
  if (code != SIO_GET_INTERFACE_LIST) return Fail(WSAEINVAL);
  if (!out || !returned) return Fail(WSAEFAULT);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(WsaOf(errno, false));
  DWORD used = 0;
  int rc = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (used + sizeof(INTERFACE_INFO_WS) > outSize) {
      rc = Fail(WSAEFAULT);
      break;
    }
    INTERFACE_INFO_WS rec{};
    rec.iiFlags = ((i->ifa_flags & IFF_UP) ? IFF_UP_WS : 0) |
                  ((i->ifa_flags & IFF_BROADCAST) ? IFF_BROADCAST_WS : 0) |
                  ((i->ifa_flags & IFF_LOOPBACK) ? IFF_LOOPBACK_WS : 0);
    auto put = [](u8* field, const sockaddr* a) {
      SOCKADDR_IN_WS w{};
      w.sin_family = AF_INET_WS;
      if (a && a->sa_family == AF_INET) {
        w.sin_addr = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
      }
      std::memcpy(field, &w, sizeof w);
    };
    put(rec.iiAddress, i->ifa_addr);
    put(rec.iiBroadcastAddress, (i->ifa_flags & IFF_BROADCAST) ? i->ifa_broadaddr : nullptr);
    put(rec.iiNetmask, i->ifa_netmask);
    std::memcpy(static_cast<u8*>(out) + used, &rec, sizeof rec);
    used += sizeof rec;
  }
  ::freeifaddrs(list);
  *returned = used;
  return rc;
}

WSAEVENT WsCreateEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }
BOOL WsCloseEvent(WSAEVENT e) { return CloseHandle(e); }
BOOL WsSetEvent(WSAEVENT e) { return SetEvent(e); }

int WsEventSelect(SOCKET s, WSAEVENT e, long mask) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  std::lock_guard<std::mutex> g(S().m);
  if (k->asyncMask) {  // one kind of notification at a time
    k->asyncMask = 0;
  }
  k->event = mask ? e : nullptr;
  k->eventMask = mask;
  k->pending = 0;
  if (mask) SetBlocking(*k, false);
  return 0;
}

// Polls every socket bound to one of the events and signals the event of each that
// has a network event.
void PollBound(const WSAEVENT* events, DWORD count, int ms) {
  std::vector<std::shared_ptr<Sock>> bound;
  std::vector<pollfd> fds;
  {
    State& st = S();
    std::lock_guard<std::mutex> g(st.m);
    for (auto& [h, k] : st.sockets) {
      for (DWORD i = 0; i < count; ++i) {
        if (k->event && k->event == events[i]) {
          short ev = PollFor(*k, k->eventMask);
          if (ev) {
            bound.push_back(k);
            fds.push_back({k->fd, ev, 0});
          }
        }
      }
    }
  }
  if (fds.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  if (::poll(fds.data(), fds.size(), ms) <= 0) return;
  State& st = S();
  std::lock_guard<std::mutex> g(st.m);
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    Sock& k = *bound[i];
    int errors[FD_MAX_EVENTS] = {};
    long got = Collect(k, k.eventMask, fds[i].revents, errors);
    if (!got) continue;
    for (int b = 0; b < FD_MAX_EVENTS; ++b) {
      if (got & (1L << b)) k.pendingError[b] = errors[b];
    }
    k.pending |= got;
    SetEvent(k.event);
  }
}

DWORD WsWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD ms,
                              BOOL) {
  if (count == 0 || !events || waitAll) {
    lastError = WSA_INVALID_PARAMETER;
    return WSA_WAIT_FAILED;
  }
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      DWORD r = WaitForSingleObject(events[i], 0);
      if (r == WAIT_OBJECT_0) return WSA_WAIT_EVENT_0 + i;
      if (r == WAIT_FAILED) {
        lastError = WSA_INVALID_HANDLE;
        return WSA_WAIT_FAILED;
      }
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
    if (ms != WSA_INFINITE && waited >= ms) return WSA_WAIT_TIMEOUT;
    // Events have no descriptor of their own: poll the sockets in short slices.
    int slice = 20;
    if (ms != WSA_INFINITE && ms - waited < 20) slice = static_cast<int>(ms - waited);
    PollBound(events, count, slice);
  }
}

int WsEnumNetworkEvents(SOCKET s, WSAEVENT e, WSANETWORKEVENTS* out) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (!out) return Fail(WSAEFAULT);
  if (k->event) PollBound(&k->event, 1, 0);
  std::lock_guard<std::mutex> g(S().m);
  out->lNetworkEvents = k->pending;
  std::memcpy(out->iErrorCode, k->pendingError, sizeof out->iErrorCode);
  k->pending = 0;
  std::memset(k->pendingError, 0, sizeof k->pendingError);
  if (e) ResetEvent(e);
  return 0;
}

int WsAsyncSelect(SOCKET s, HWND window, UINT message, long mask) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  std::lock_guard<std::mutex> g(S().m);
  k->event = nullptr;
  k->eventMask = 0;
  k->window = window;
  k->message = message;
  k->asyncMask = (window && mask) ? mask : 0;
  SetBlocking(*k, false);  // as Winsock: notifications make the socket non-blocking
  if (k->watcher.joinable()) {
    // A watcher already waiting for these events needs no wake-up; one that waits
    // for events no longer asked for drops what it sees (it looks at the mask).
    short want = PollFor(*k, k->asyncMask);
    if (want && want != k->watching) Wake(k->watcherWake);
    return 0;
  }
  if (!k->asyncMask) return 0;
  k->watcherStop = ::eventfd(0, EFD_CLOEXEC);
  k->watcherWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (k->watcherStop < 0 || k->watcherWake < 0) {
    if (k->watcherStop >= 0) ::close(k->watcherStop);
    if (k->watcherWake >= 0) ::close(k->watcherWake);
    k->watcherStop = k->watcherWake = -1;
    k->asyncMask = 0;
    return Fail(WSAENOBUFS);
  }
  k->watcher = std::thread(Watch, k, s);
  return 0;
}

// Overlapped receive: done now when data waits, else by a watcher thread that
// signals the record's event.
void Complete(Sock& k, ssize_t n, int e, const sockaddr_in& in, SOCKADDR_WS* from,
              int* fromSize) {
  k.overlappedDone = true;
  k.overlappedBytes = n > 0 ? static_cast<DWORD>(n) : 0;
  k.overlappedError = n < 0 ? WsaOf(e, false) : 0;
  if (n >= 0 && from && fromSize) FromHost(in, from, fromSize);
  if (k.overlapped && k.overlapped->hEvent) SetEvent(k.overlapped->hEvent);
}

int WsRecvFrom2(SOCKET s, WSABUF* bufs, DWORD count, DWORD* received, DWORD* flags,
                SOCKADDR_WS* from, int* fromSize, OVERLAPPED* ov, void* routine) {
  auto k = Use(s);
  if (!k) return SOCKET_ERROR;
  if (!bufs || count != 1 || routine) return Fail(bufs ? WSAEOPNOTSUPP : WSAEFAULT);
  int hf = HostFlags(flags ? static_cast<int>(*flags) : 0);
  if (!ov) {
    int n = WsRecvFrom(s, bufs[0].buf, static_cast<int>(bufs[0].len), flags ? *flags : 0, from,
                       fromSize);
    if (n < 0) return SOCKET_ERROR;
    if (received) *received = static_cast<DWORD>(n);
    return 0;
  }
  StopThread(k->receiver, k->receiverStop);
  sockaddr_in in{};
  socklen_t il = sizeof in;
  ssize_t n = ::recvfrom(k->fd, bufs[0].buf, bufs[0].len, hf | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&in), &il);
  int e = errno;
  std::lock_guard<std::mutex> g(S().m);
  k->overlapped = ov;
  k->overlappedDone = false;
  if (n >= 0 || e != EAGAIN) {
    Complete(*k, n, e, in, from, fromSize);
    if (n < 0) return Fail(k->overlappedError);
    if (received) *received = static_cast<DWORD>(n);
    return 0;
  }
  k->receiverStop = ::eventfd(0, EFD_CLOEXEC);
  if (k->receiverStop < 0) return Fail(WSAENOBUFS);
  WSABUF buf = bufs[0];
  k->receiver = std::thread([k, buf, hf, from, fromSize] {
    pollfd fds[2] = {{k->receiverStop, POLLIN, 0}, {k->fd, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[0].revents) return;
      break;
    }
    sockaddr_in in{};
    socklen_t il = sizeof in;
    ssize_t n = ::recvfrom(k->fd, buf.buf, buf.len, hf | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&in), &il);
    int e = errno;
    std::lock_guard<std::mutex> g(S().m);
    Complete(*k, n, e, in, from, fromSize);
  });
  return Fail(WSA_IO_PENDING);
}

int WsRecv2(SOCKET s, WSABUF* bufs, DWORD count, DWORD* received, DWORD* flags, OVERLAPPED* ov,
            void* routine) {
  return WsRecvFrom2(s, bufs, count, received, flags, nullptr, nullptr, ov, routine);
}

BOOL WsGetOverlappedResult(SOCKET s, OVERLAPPED* ov, DWORD* bytes, BOOL wait, DWORD* flags) {
  auto k = Use(s);
  if (!k) return FALSE;
  if (!ov || !bytes) return lastError = WSAEFAULT, FALSE;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(S().m);
      if (k->overlapped != ov) return lastError = WSA_INVALID_PARAMETER, FALSE;
      if (k->overlappedDone) {
        *bytes = k->overlappedBytes;
        if (flags) *flags = 0;
        if (k->overlappedError) return lastError = k->overlappedError, FALSE;
        return TRUE;
      }
    }
    if (!wait) return lastError = 996, FALSE;  // WSA_IO_INCOMPLETE
    if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED)
      return lastError = WSA_INVALID_HANDLE, FALSE;
  }
}

HOSTENT_WS* WsGetHostByName(const char* name) {
  thread_local HOSTENT_WS h;
  thread_local char hostName[256];
  thread_local u32 addresses[8];
  thread_local char* addressList[9];
  thread_local char* noAliases[1] = {nullptr};
  if (!name) return lastError = WSAEFAULT, nullptr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
    lastError = WSAHOST_NOT_FOUND;
    return nullptr;
  }
  int n = 0;
  for (addrinfo* a = res; a && n < 8; a = a->ai_next) {
    addresses[n] = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    addressList[n] = reinterpret_cast<char*>(&addresses[n]);
    ++n;
  }
  addressList[n] = nullptr;
  ::freeaddrinfo(res);
  std::snprintf(hostName, sizeof hostName, "%s", name);
  h = HOSTENT_WS{hostName, noAliases, static_cast<short>(AF_INET_WS), 4, addressList};
  return &h;
}

int WsGetHostName(char* name, int size) {
  if (!name || size <= 0) return Fail(WSAEFAULT);
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(WsaOf(errno, false));
  if (static_cast<int>(std::strlen(buf)) >= size) return Fail(WSAEFAULT);
  std::strcpy(name, buf);
  return 0;
}

struct Named {
  const char* name;
  FARPROC proc;
};
#define WS(n, f) {n, reinterpret_cast<FARPROC>(&f)}
const Named kRoutines[] = {
    WS("WSAStartup", WsStartup), WS("WSASocketA", WsSocket), WS("WSAIoctl", WsIoctl),
    WS("closesocket", WsClose), WS("WSACleanup", WsCleanup),
    WS("WSAGetLastError", WsGetLastError), WS("WSACloseEvent", WsCloseEvent),
    WS("WSACreateEvent", WsCreateEvent), WS("WSAEventSelect", WsEventSelect),
    WS("WSAWaitForMultipleEvents", WsWaitForMultipleEvents),
    WS("WSAEnumNetworkEvents", WsEnumNetworkEvents), WS("WSAAsyncSelect", WsAsyncSelect),
    WS("bind", WsBind), WS("listen", WsListen), WS("accept", WsAccept),
    WS("connect", WsConnect), WS("WSASetEvent", WsSetEvent), WS("recv", WsRecv),
    WS("send", WsSend), WS("recvfrom", WsRecvFrom), WS("sendto", WsSendTo),
    WS("getsockname", WsGetSockName), WS("getpeername", WsGetPeerName),
    WS("getsockopt", WsGetSockOpt), WS("setsockopt", WsSetSockOpt),
    WS("ioctlsocket", WsIoctlSocket), WS("WSARecv", WsRecv2), WS("WSARecvFrom", WsRecvFrom2),
    WS("WSAGetOverlappedResult", WsGetOverlappedResult),
    WS("gethostbyname", WsGetHostByName), WS("gethostname", WsGetHostName),
};
#undef WS

}  // namespace

namespace platform {

FARPROC Ws2Routine(const char* name) {
  for (const auto& r : kRoutines) {
    if (std::strcmp(r.name, name) == 0) return r.proc;
  }
  return nullptr;
}

}  // namespace platform
