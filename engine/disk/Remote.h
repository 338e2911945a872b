// Remote disks over TCP: the connection to a remote-disk agent (port 50000 of its
// IPv4 address), the set-up that adds the agent's disks to the disk list, and their
// removal at engine stop. The requests themselves go out from phyRead / phyWrite and
// the surface test. The protocol has no authentication: a disk is reachable only
// when a caller names the agent's address.
#pragma once
#include "engine/core/NetSocket.h"
#include "engine/core/ZkTypes.h"

constexpr u16 REMOTE_DISK_PORT = 50000;
constexpr u32 REMOTE_RECORD_SIZE = 110;

// Send and receive time-out of a connection, in ms (30 s; tests shorten it).
extern u32 g_RemoteTimeout;

using REMOTE_CLOSE_CALLBACK = void (*)(ZKSTATUS status);

struct REMOTE_DISK_CONNECTION : NET_SOCKET {
  explicit REMOTE_DISK_CONNECTION(REMOTE_CLOSE_CALLBACK onClose = nullptr) : m_onClose(onClose) {}
  // The agent closed the connection.
  void OnClose(ZKSTATUS status) override {
    if (m_onClose) m_onClose(status);
  }

 private:
  REMOTE_CLOSE_CALLBACK m_onClose;
};

// Connects to the agent at a dotted address, lists its disks and adds them.
// 4 for a text that is not four decimal fields 0-255.
ZKSTATUS InitRemoteDisk(const char* address, REMOTE_CLOSE_CALLBACK onClose, void* instance);
// Drops every remote disk and its connection (at engine stop).
ZKSTATUS ClearRemoteDisks();
