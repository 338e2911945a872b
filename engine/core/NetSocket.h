// The socket layer under remote disks: Winsock 2 bound by name from "ws2_32.dll" at
// run time, and NET_SOCKET, one socket with blocking whole-buffer transfers and
// optional network-event hooks (window messages or an event thread). Every Winsock
// failure comes back as an engine status (NetStatusOf).
#pragma once
#include "engine/core/ZkTypes.h"

// Network-event bits of the notification mask.
constexpr u32 NET_EV_READ = 0x01, NET_EV_WRITE = 0x02, NET_EV_OOB = 0x04, NET_EV_ACCEPT = 0x08,
              NET_EV_CONNECT = 0x10, NET_EV_CLOSE = 0x20;
constexpr u32 NET_FAMILY_IPV4 = 1;
constexpr u32 NET_STREAM = 1, NET_DATAGRAM = 2, NET_RAW = 3;
constexpr u32 NET_MODE_WINDOW = 1, NET_MODE_EVENT = 2;
constexpr u32 NET_NOTIFY_MESSAGE = 1025;  // WM_USER + 1

ZKSTATUS NetStatusOf(int winsockError);

ZKSTATUS NetStartup(void* moduleInstance);
ZKSTATUS NetCleanup();
bool IsWinsockAvailable();
// True between a successful NetStartup and NetCleanup.
bool NetIsStarted();
u32 GetLocalAddress(u32 index);
void* GetHostByName(const char* name);
ZKSTATUS GetHostName(char* buffer, u32 size);
u16 HostToNetShort(u16 v);
u16 NetToHostShort(u16 v);
u32 HostToNetLong(u32 v);
u32 NetToHostLong(u32 v);
// Four decimal fields 0-255 joined by "."; 0xFFFFFFFF for a bad text, 0 for none.
u32 ParseDottedQuad(const char* text);
// True when text is exactly four decimal fields 0-255 (0xFFFFFFFF above is ambiguous).
bool IsDottedQuad(const char* text);
// The address's four bytes as dotted text, in one buffer overwritten by the next call.
const char* FormatDottedQuad(u32 address);
// Open sockets (for tests).
u32 NetSocketCount();

// A 16-byte IPv4 socket address; family 1 in the class's own calls.
#pragma pack(push, 1)
struct NET_ADDRESS {
  u16 Family;
  u16 Port;     // network order
  u32 Address;  // network order
  u8 Zero[8];
};
#pragma pack(pop)
static_assert(sizeof(NET_ADDRESS) == 16);

class NET_SOCKET {
 public:
  NET_SOCKET();
  virtual ~NET_SOCKET();
  NET_SOCKET(const NET_SOCKET&) = delete;
  NET_SOCKET& operator=(const NET_SOCKET&) = delete;

  virtual ZKSTATUS Create(u32 family, u32 type);
  virtual ZKSTATUS Bind(NET_ADDRESS* address, u32 size);
  virtual ZKSTATUS Bind(u16 port, const char* address);
  virtual ZKSTATUS Listen(u32 backlog);
  virtual ZKSTATUS Accept(NET_SOCKET* accepted, NET_ADDRESS* address, u32* size);
  virtual ZKSTATUS Connect(NET_ADDRESS* address, u32 size);
  virtual ZKSTATUS Connect(u16 port, const char* address);
  virtual ZKSTATUS Close();
  virtual ZKSTATUS Receive(void* buffer, u32* length, u32 flags);
  virtual ZKSTATUS ReceiveFrom(void* buffer, u32* length, char* address, u16* port, u32 flags);
  virtual ZKSTATUS Send(const void* buffer, u32* length, u32 flags);
  virtual ZKSTATUS SendTo(const void* buffer, u32* length, u16 port, const char* address,
                          u32 flags);
  virtual ZKSTATUS SendTo(const void* buffer, u32* length, NET_ADDRESS* address, u32 size,
                          u32 flags);
  virtual ZKSTATUS ReceiveAll(void* buffer, u32 length, u32 flags);
  virtual ZKSTATUS SendAll(const void* buffer, u32 length, u32 flags);
  virtual ZKSTATUS GetSockName(NET_ADDRESS* address, u32* size);
  virtual ZKSTATUS GetPeerName(NET_ADDRESS* address, u32* size);
  virtual ZKSTATUS GetOption(u32 option, void* value, u32* size, u32 level);
  virtual ZKSTATUS SetOption(u32 option, const void* value, u32 size, u32 level);
  virtual ZKSTATUS IoControl(u32 command, u32* argument);
  virtual uintptr_t GetHandle() const;
  virtual void SetHandle(uintptr_t handle);
  virtual void OnAccept(ZKSTATUS) {}
  virtual void OnClose(ZKSTATUS) {}
  virtual void OnConnect(ZKSTATUS) {}
  virtual void OnOutOfBand(ZKSTATUS) {}
  virtual void OnReceive(ZKSTATUS) {}
  virtual void OnSend(ZKSTATUS) {}
  virtual void OnReceiveComplete(ZKSTATUS, u32 /*bytes*/, const NET_ADDRESS*, u32 /*flags*/) {}

  ZKSTATUS Open(u32 family, u32 type, u32 mask, u32 mode);
  ZKSTATUS StartReceiveThread(u32 length, u32 flags);
  // Send and receive time-outs in ms: a transfer that waits longer fails with 217.
  ZKSTATUS SetTimeouts(u32 milliseconds);
  // The buffer the receive thread fills.
  const u8* ReceiveBuffer() const { return m_rxBuffer; }
  static ZKSTATUS WaitPumping(void* handle);

 private:
  friend struct NetSocketAccess;
  ZKSTATUS StartWindow();
  ZKSTATUS StartEventThread();
  void Suspend();
  void Resume();
  bool Take();
  void Give();
  ZKSTATUS Ready() const;
  static u32 EventThread(void* self);
  static u32 ReceiveThread(void* self);

  uintptr_t m_handle;
  u32 m_family;
  u32 m_mask;
  u8 m_suspended;
  void* m_window;
  void* m_rxThread;
  void* m_evThread;
  u32 m_evThreadId;
  void* m_netEvent;
  void* m_evStop;
  void* m_semaphore;
  u32 m_mode;
  alignas(8) u8 m_overlapped[32];  // an OVERLAPPED record
  void* m_ovEvent;
  u32 m_rxLength;
  u8* m_rxBuffer;
  u32 m_rxFlags;
  void* m_rxStop;
};
