// Winsock 2 over BSD sockets. The engine binds the routines by name:
// LoadLibraryA("ws2_32.dll") and GetProcAddress give the functions below. Host errno
// values become Winsock numbers (WSAGetLastError, per thread); a receive or send that
// runs past its SO_RCVTIMEO / SO_SNDTIMEO is WSAETIMEDOUT. Sends never raise SIGPIPE.
// Notifications: WSAAsyncSelect posts its message to the window's thread queue from a
// poll() watcher (platform/Messages.h); WSAEventSelect signals an event object of
// platform/Threads.h. Network events are reported once each and re-armed as Winsock
// does (read after recv, accept after accept, write after a send that would block).
// Overlapped WSARecv / WSARecvFrom complete from a watcher that signals hEvent.
#pragma once
#include "platform/Messages.h"
#include "platform/WinTypes.h"

using SOCKET = ULONG_PTR;
// SOCKET is unsigned, so failure of a call returning a socket is tested by equality with this
// value; a test for less than zero would never hold.
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
// Result of the int-returning calls on failure; the reason is then read with WSAGetLastError on
// the same thread.
constexpr int SOCKET_ERROR = -1;
using WSAEVENT = HANDLE;

// Typed u16 to match the family fields of the address structures below.
constexpr u16 AF_INET_WS = 2;
constexpr int SOCK_STREAM_WS = 1, SOCK_DGRAM_WS = 2, SOCK_RAW_WS = 3;
constexpr int IPPROTO_UDP_WS = 17;
constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
constexpr u32 INADDR_ANY_WS = 0;

// Levels and options (Winsock numbers).
constexpr int SOL_SOCKET_WS = 0xFFFF, IPPROTO_TCP_WS = 6, IPPROTO_IP_WS = 0;
// These numbers differ from the Linux ones (SO_REUSEADDR is 4 here, 2 there; the socket level is
// 0xFFFF here, 1 there), so level and name must both be translated before they reach a host call.
constexpr int SO_REUSEADDR_WS = 0x0004, SO_KEEPALIVE_WS = 0x0008, SO_BROADCAST_WS = 0x0020,
              SO_LINGER_WS = 0x0080, SO_SNDBUF_WS = 0x1001, SO_RCVBUF_WS = 0x1002,
              SO_SNDTIMEO_WS = 0x1005, SO_RCVTIMEO_WS = 0x1006, SO_ERROR_WS = 0x1007,
              SO_TYPE_WS = 0x1008, TCP_NODELAY_WS = 0x0001;
// These three bits have the same values on Linux, unlike the option numbers above.
constexpr int MSG_OOB_WS = 0x1, MSG_PEEK_WS = 0x2, MSG_DONTROUTE_WS = 0x4;

// The top bit is set: where long has 64 bits this is the positive number 2147772030, where it has
// 32 bits it is negative. A command sign-extended from 32 to 64 bits would therefore not compare
// equal.
constexpr long FIONBIO_WS = static_cast<long>(0x8004667E);
constexpr long FIONREAD_WS = 0x4004667F;
constexpr long SIOCATMARK_WS = 0x40047307;
// A DWORD because it goes to WSAIoctl, while the commands above are long for ioctlsocket. The
// output is an array of INTERFACE_INFO_WS, so 152 returned bytes mean two interfaces.
constexpr DWORD SIO_GET_INTERFACE_LIST = 0x4004747F;
// Loopback is 0x08 in Linux interface flags, where 0x04 means debug, so host flags cannot be
// copied unchanged into iiFlags.
constexpr u32 IFF_UP_WS = 0x01, IFF_BROADCAST_WS = 0x02, IFF_LOOPBACK_WS = 0x04;

// Bits to be combined in the mask of WSAEventSelect and WSAAsyncSelect. The bit position also
// serves as the index into iErrorCode: FD_CLOSE is 1 << 5, so its error is in iErrorCode[5].
constexpr long FD_READ = 0x01, FD_WRITE = 0x02, FD_OOB = 0x04, FD_ACCEPT = 0x08,
               FD_CONNECT = 0x10, FD_CLOSE = 0x20;
// Array length fixed by the Winsock structure; the six events above use indexes 0 to 5.
constexpr int FD_MAX_EVENTS = 10;

// The same number as WSA_WAIT_FAILED: this one is a timeout argument, the other a result.
constexpr DWORD WSA_INFINITE = 0xFFFFFFFF;
// Base of the success results: with waitAll false, subtracting it gives the index of the signaled
// event, so 2 means events[2].
constexpr DWORD WSA_WAIT_EVENT_0 = 0;
// Must be ruled out, like WSA_WAIT_FAILED, before a result is used as an event index.
constexpr DWORD WSA_WAIT_TIMEOUT = 0x102;
constexpr DWORD WSA_WAIT_FAILED = 0xFFFFFFFF;

// Winsock error numbers.
constexpr int WSA_IO_PENDING = 997, WSA_INVALID_HANDLE = 6, WSA_INVALID_PARAMETER = 87,
              WSAEINTR = 10004, WSAEBADF = 10009, WSAEACCES = 10013, WSAEFAULT = 10014,
              WSAEINVAL = 10022, WSAEMFILE = 10024, WSAEWOULDBLOCK = 10035,
              WSAEINPROGRESS = 10036, WSAEALREADY = 10037, WSAENOTSOCK = 10038,
              WSAEDESTADDRREQ = 10039, WSAEMSGSIZE = 10040, WSAEPROTOTYPE = 10041,
              WSAENOPROTOOPT = 10042, WSAEPROTONOSUPPORT = 10043,
              WSAESOCKTNOSUPPORT = 10044, WSAEOPNOTSUPP = 10045, WSAEAFNOSUPPORT = 10047,
              WSAEADDRINUSE = 10048, WSAEADDRNOTAVAIL = 10049, WSAENETDOWN = 10050,
              WSAENETUNREACH = 10051, WSAENETRESET = 10052, WSAECONNABORTED = 10053,
              WSAECONNRESET = 10054, WSAENOBUFS = 10055, WSAEISCONN = 10056,
              WSAENOTCONN = 10057, WSAESHUTDOWN = 10058, WSAETIMEDOUT = 10060,
              WSAECONNREFUSED = 10061, WSAEHOSTUNREACH = 10065, WSASYSNOTREADY = 10091,
              WSAVERNOTSUPPORTED = 10092, WSANOTINITIALISED = 10093,
              WSAHOST_NOT_FOUND = 11001;

#pragma pack(push, 1)
// Generic form taken by bind, connect and the others. Callers pass a SOCKADDR_IN_WS through a
// pointer cast, which works because both are 16 bytes and begin with the family.
struct SOCKADDR_WS {
  u16 sa_family;
  char sa_data[14];
};
struct SOCKADDR_IN_WS {
  u16 sin_family;
  // Port 80 is stored as bytes 00 50, which a little-endian host reads back as 0x5000.
  u16 sin_port;   // network order
  u32 sin_addr;   // network order
  char sin_zero[8];
};
// One entry of SIO_GET_INTERFACE_LIST (76 bytes).
struct INTERFACE_INFO_WS {
  u32 iiFlags;
  // The address takes the first 16 bytes, leaving 8 unused. A byte array has no alignment of its
  // own, so copy it out rather than reading it through a cast pointer.
  u8 iiAddress[24];          // a SOCKADDR_IN_WS in a 24-byte field
  u8 iiBroadcastAddress[24];
  u8 iiNetmask[24];
};
#pragma pack(pop)
// 2 + 2 + 4 + 8 bytes; a changed field would shift data that callers read at fixed offsets.
static_assert(sizeof(SOCKADDR_IN_WS) == 16);
// 4 + 3 * 24 bytes. Without the packing and this size, callers stepping through the interface list
// would misread every entry after the first.
static_assert(sizeof(INTERFACE_INFO_WS) == 76);

// Field order of 64-bit Windows, where the two counts and the vendor pointer come before the
// texts; 32-bit Windows puts them last. The four 16-bit fields fill 8 bytes, so an 8-byte pointer
// follows without padding.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  // 256 characters plus the NUL; the status text below likewise holds 128 plus the NUL.
  char szDescription[257];
  char szSystemStatus[129];
};

// An iErrorCode entry has meaning only when the matching bit is set in lNetworkEvents.
struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};

// Length first, then pointer: the reverse of the POSIX iovec, so an array of these has to be
// converted entry by entry for host scatter calls.
struct WSABUF {
  ULONG len;
  char* buf;
};

// The type and length are short here but int in the POSIX hostent, so a host result must be copied
// field by field, not cast. As in Winsock, both pointer lists end with a null entry and the caller
// does not free the structure.
struct HOSTENT_WS {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};

using PFN_WSAStartup = int (*)(WORD version, WSADATA* data);
using PFN_WSASocketA = SOCKET (*)(int af, int type, int protocol, void* info, u32 group,
                                  DWORD flags);
using PFN_WSAIoctl = int (*)(SOCKET s, DWORD code, void* in, DWORD inSize, void* out,
                             DWORD outSize, DWORD* returned, OVERLAPPED* ov, void* routine);
using PFN_closesocket = int (*)(SOCKET s);
using PFN_WSACleanup = int (*)();
using PFN_WSAGetLastError = int (*)();
using PFN_WSACloseEvent = BOOL (*)(WSAEVENT e);
using PFN_WSACreateEvent = WSAEVENT (*)();
using PFN_WSAEventSelect = int (*)(SOCKET s, WSAEVENT e, long mask);
using PFN_WSAWaitForMultipleEvents = DWORD (*)(DWORD count, const WSAEVENT* events,
                                               BOOL waitAll, DWORD ms, BOOL alertable);
using PFN_WSAEnumNetworkEvents = int (*)(SOCKET s, WSAEVENT e, WSANETWORKEVENTS* out);
using PFN_WSAAsyncSelect = int (*)(SOCKET s, HWND w, UINT message, long mask);
using PFN_bind = int (*)(SOCKET s, const SOCKADDR_WS* a, int size);
using PFN_listen = int (*)(SOCKET s, int backlog);
using PFN_accept = SOCKET (*)(SOCKET s, SOCKADDR_WS* a, int* size);
using PFN_connect = int (*)(SOCKET s, const SOCKADDR_WS* a, int size);
using PFN_WSASetEvent = BOOL (*)(WSAEVENT e);
using PFN_recv = int (*)(SOCKET s, char* buf, int len, int flags);
using PFN_send = int (*)(SOCKET s, const char* buf, int len, int flags);
using PFN_recvfrom = int (*)(SOCKET s, char* buf, int len, int flags, SOCKADDR_WS* from,
                             int* fromSize);
using PFN_sendto = int (*)(SOCKET s, const char* buf, int len, int flags, const SOCKADDR_WS* to,
                           int toSize);
using PFN_getsockname = int (*)(SOCKET s, SOCKADDR_WS* a, int* size);
using PFN_getpeername = int (*)(SOCKET s, SOCKADDR_WS* a, int* size);
using PFN_getsockopt = int (*)(SOCKET s, int level, int name, char* value, int* size);
using PFN_setsockopt = int (*)(SOCKET s, int level, int name, const char* value, int size);
using PFN_ioctlsocket = int (*)(SOCKET s, long command, u32* argument);
using PFN_WSARecv = int (*)(SOCKET s, WSABUF* bufs, DWORD count, DWORD* received,
                            DWORD* flags, OVERLAPPED* ov, void* routine);
using PFN_WSARecvFrom = int (*)(SOCKET s, WSABUF* bufs, DWORD count, DWORD* received,
                                DWORD* flags, SOCKADDR_WS* from, int* fromSize,
                                OVERLAPPED* ov, void* routine);
using PFN_WSAGetOverlappedResult = BOOL (*)(SOCKET s, OVERLAPPED* ov, DWORD* bytes, BOOL wait,
                                            DWORD* flags);
using PFN_gethostbyname = HOSTENT_WS* (*)(const char* name);
using PFN_gethostname = int (*)(char* name, int size);

