// The test agent (see remote_Agent.h).
#include "remote_Agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zktest {

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// Least significant byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void Put32(std::vector<u8>& v, u32 x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
}
void Put16(std::vector<u8>& v, u32 x) {
  v.push_back(static_cast<u8>(x));
  v.push_back(static_cast<u8>(x >> 8));
}
// The top byte is widened before its shift, as 0x80 or more would otherwise run into the sign bit
// of an int.
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 Get16(const u8* p) { return p[0] | p[1] << 8; }

// Waits up to ms for fd to be readable; false on time-out or stop.
bool WaitReadable(int fd, int stop, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, ms);
  } while (r < 0 && errno == EINTR);
  // A stop wins even when data is waiting. A hang-up on fd also counts as readable, so that the
  // recv that follows reports the end.
  return r > 0 && !p[1].revents && p[0].revents;
}

// Reads exactly n bytes, each wait bounded by 10 s; false when the line ends.
bool ReadAll(int fd, int stop, u8* buf, size_t n) {
  // TCP may deliver a message in pieces, so got carries the position across receives; on failure
  // buf may be partly filled.
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(fd, stop, 10000)) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const u8* buf, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a write to a departed client into an error return; SIGPIPE would end the
    // whole test process.
    ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}
bool WriteAll(int fd, const std::vector<u8>& v) { return WriteAll(fd, v.data(), v.size()); }

// The next free 127.0.0.x for port 50000, starting from a place of this process.
int ListenOnOwnAddress(std::string* address) {
  // Shared by all agents of the process, so that each one tries a new address first; the process
  // id spreads parallel test processes.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7u};
  for (int attempt = 0; attempt < 253; ++attempt) {
    // The last byte runs from 2 to 254, which leaves out 127.0.0.1. An address in use fails to
    // bind and the loop moves on.
    unsigned x = 2 + (next++ % 253);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(50000);
    a.sin_addr.s_addr = htonl(0x7F000000u | x);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
      *address = "127.0.0." + std::to_string(x);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

RemoteAgent::RemoteAgent(std::vector<std::string> images, AgentFault fault)
    : images_(std::move(images)), fault_(fault) {
  // An image that fails to open keeps its place as -1, so indexes in fds_ and images_ stay equal.
  for (const auto& path : images_) fds_.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  listen_ = ListenOnOwnAddress(&address_);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last because Serve() uses the descriptors set above. The socket already listens, so a
  // client can connect before the thread accepts.
  if (listen_ >= 0) thread_ = std::thread([this] { Serve(); });
}

RemoteAgent::~RemoteAgent() {
  // An eventfd takes exactly 8 bytes. Nothing reads the counter back, so stop_ stays readable and
  // ends every later wait as well.
  u32 one[2] = {1, 0};
  ssize_t r = ::write(stop_, one, 8);
  (void)r;
  // The thread still uses the descriptors, so they are closed only after the join.
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
  ::close(stop_);
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::vector<u8>> RemoteAgent::Requests() {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}

void RemoteAgent::SetTest(std::vector<u32> bad, std::vector<u32> progress, bool waitForCancel) {
  std::lock_guard<std::mutex> g(m_);
  bad_ = std::move(bad);
  progress_ = std::move(progress);
  waitForCancel_ = waitForCancel;
}

void RemoteAgent::DropClient() {
  int fd = client_.load();
  // Only shuts the connection down: the serving thread's receive then ends, and Serve() closes the
  // descriptor it owns.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void RemoteAgent::Record(const u8* p, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  requests_.emplace_back(p, p + n);
}

void RemoteAgent::Serve() {
  // Clients one after another, until the agent is destroyed.
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int r = ::poll(p, 2, 60000);
    // A minute without a client ends the thread, just as a stop does.
    if (r <= 0 || p[1].revents) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    while (Handle(fd)) {
    }
    client_ = -1;
    ::close(fd);
  }
}

// One request; false when the connection is to end.
bool RemoteAgent::Handle(int fd) {
  u8 head[8];
  if (!ReadAll(fd, stop_, head, 8)) return false;
  u32 type = Get32(head);
  u8 msg[22];
  std::memcpy(msg, head, 8);
  // Bytes after the 8-byte head: types 3 and 5 carry a 16-bit id, first sector and count (2 + 4 +
  // 4); type 7 has 14, which makes 22 the largest message.
  size_t body = type == 3 || type == 5 ? 10 : type == 7 ? 14 : 0;
  if (body && !ReadAll(fd, stop_, msg + 8, body)) return false;
  // Recorded before any answer, so a request that a fault leaves unanswered is still listed.
  Record(msg, 8 + body);
  if (type == 1) {
    if (fault_ == AgentFault::SilentList) return true;
    std::vector<u8> reply;
    bool shortList = fault_ == AgentFault::ShortRecordList;
    u32 n = static_cast<u32>(images_.size());
    Put32(reply, fault_ == AgentFault::WrongListType ? 3 : 2);
    // 13 is three 32-bit words and the count byte. A record is five 16-bit fields, five 32-bit
    // fields and 80 zero bytes, 110 in all, so two images give 233.
    Put32(reply, 13 + 110 * n);
    Put32(reply, 0);
    reply.push_back(static_cast<u8>(shortList ? n + 1 : n));
    // Sends the reply, then ends the connection whether or not the send worked.
    if (fault_ == AgentFault::WrongListType) return WriteAll(fd, reply) && false;
    for (u32 i = 0; i < n; ++i) {
      struct stat st {};
      ::fstat(fds_[i], &st);
      u32 sectors = static_cast<u32>(st.st_size / 512);
      u8 mbr[512] = {};
      ssize_t got = ::pread(fds_[i], mbr, 512, 0);
      (void)got;
      u32 heads = 255, spt = 63;
      if (i == 0 && fault_ == AgentFault::BadGeometry) heads = 0;
      if (i == 0 && fault_ == AgentFault::BadSectorsPerTrack) spt = 64;
      if (i == 0 && fault_ == AgentFault::ZeroSectors) sectors = 0;
      u32 cyl = sectors / (255 * 63);
      Put16(reply, 3 + i);  // remote ids that differ from list positions
      Put16(reply, 0x80 + i);
      // The field has 16 bits, so larger cylinder counts are capped instead of wrapping.
      Put16(reply, cyl > 0xFFFF ? 0xFFFF : cyl);
      Put16(reply, heads);
      Put16(reply, spt);
      Put32(reply, 1);
      Put32(reply, 1024 * 255 * 63);
      Put32(reply, sectors);
      Put32(reply, sectors);
      // The disk signature at offset 440 of the MBR; it stays 0 if the sector could not be read.
      Put32(reply, Get32(mbr + 440));
      reply.resize(reply.size() + 80, 0);
    }
    if (!WriteAll(fd, reply)) return false;
    return !shortList && fault_ != AgentFault::CloseAfterList;
  }
  if (type == 3 || type == 5) {
    u32 id = Get16(msg + 8), first = Get32(msg + 10), count = Get32(msg + 14);
    // Undoes the offset of 3 given in the list: id 4 is fds_[1]. Ids outside the list become -1
    // and are answered with status 27.
    int image = id >= 3 && id - 3 < fds_.size() ? fds_[id - 3] : -1;
    std::vector<u8> data(static_cast<size_t>(count) * 512);
    // A write's data is taken off the line even if the write is then refused; otherwise its bytes
    // would be read as the next request.
    if (type == 5 && !ReadAll(fd, stop_, data.data(), data.size())) return false;
    u32 status = 0;
    if (image < 0 || count > 4096) {
      status = 27;  // "Sector not found"
    } else if (type == 3) {
      // The sector is widened before the multiplication, as a byte offset past 4 GiB does not fit
      // in 32 bits.
      ssize_t got = ::pread(image, data.data(), data.size(), static_cast<off_t>(first) * 512);
      if (got != static_cast<ssize_t>(data.size())) status = 27;
    } else {
      ssize_t put = ::pwrite(image, data.data(), data.size(), static_cast<off_t>(first) * 512);
      if (put != static_cast<ssize_t>(data.size())) status = 29;
    }
    std::vector<u8> reply;
    if (type == 5) {
      // The data is already in the image; only the answer is withheld, and the line stays open so
      // that the client has to wait.
      if (armed_ && fault_ == AgentFault::NoWriteAck) return true;
      Put32(reply, armed_ && fault_ == AgentFault::WrongWriteAck ? 4 : 6);
      Put32(reply, 12);
      Put32(reply, status);
      return WriteAll(fd, reply);
    }
    if (armed_ && fault_ == AgentFault::SilentRead) return true;
    Put32(reply, 4);
    // A good read of 8 sectors announces 12 + 4096 = 4108 bytes, a failed one just the 12 of the
    // header.
    Put32(reply, 12 + (status ? 0 : static_cast<u32>(data.size())));
    Put32(reply, status);
    if (armed_ && fault_ == AgentFault::CloseMidReply) {
      WriteAll(fd, reply);
      // The header has promised all the data, so for 8 sectors the client gets 2048 of 4096 bytes
      // before the close.
      WriteAll(fd, data.data(), data.size() / 2);
      return false;
    }
    if (status != 0) return WriteAll(fd, reply);
    // Header and data in one send, without copying the data.
    iovec parts[2] = {{reply.data(), reply.size()}, {data.data(), data.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (sent < 0) return false;
    size_t done = static_cast<size_t>(sent);
    // The send may stop anywhere. Inside the header, its rest and all the data follow; otherwise,
    // after 1000 bytes with a 12-byte header, the data resumes at byte 988.
    if (done < reply.size()) {
      return WriteAll(fd, reply.data() + done, reply.size() - done) && WriteAll(fd, data);
    }
    done -= reply.size();
    return WriteAll(fd, data.data() + done, data.size() - done);
  }
  if (type == 7) {
    u32 first = Get32(msg + 10), count = Get32(msg + 14);
    std::vector<u32> bad, progress;
    bool wait;
    {
      // Works on copies, so the lock is not held during the sends and the wait for a cancel, and
      // Record() can take it.
      std::lock_guard<std::mutex> g(m_);
      bad = bad_;
      progress = progress_;
      wait = waitForCancel_;
    }
    // One entry more than the range has sectors, all naming the first one.
    if (fault_ == AgentFault::TestTooMany) bad.assign(count + 1, first);
    // The first sector past the range: a test of 8 sectors from 100 reports 108.
    if (fault_ == AgentFault::TestOutOfRange) bad = {first + count};
    for (u32 pct : progress) {
      std::vector<u8> m;
      Put32(m, 9);
      Put32(m, 12);
      Put32(m, pct);
      if (!WriteAll(fd, m)) return false;
    }
    u32 status = 0;
    if (wait) {
      u8 cancel[8];
      // Blocks until 8 bytes arrive; a time-out or stop ends the connection without a result. A
      // message other than 10 is recorded but leaves the status at 0.
      if (!ReadAll(fd, stop_, cancel, 8)) return false;
      Record(cancel, 8);
      if (Get32(cancel) == 10) {
        cancelSeen_ = true;
        status = 7;  // "Operation canceled by user"
      }
    }
    std::vector<u8> m;
    Put32(m, 8);
    // Four words and one more per bad sector: three bad sectors make 28 bytes.
    Put32(m, 16 + 4 * static_cast<u32>(bad.size()));
    Put32(m, status);
    Put32(m, static_cast<u32>(bad.size()));
    for (u32 s : bad) Put32(m, s);
    return WriteAll(fd, m);
  }
  // A cancel that arrives while no test is waiting is only noted; it gets no reply.
  if (type == 10) {
    cancelSeen_ = true;
    return true;
  }
  return false;  // unknown: the agent hangs up
}

}  // namespace zktest
