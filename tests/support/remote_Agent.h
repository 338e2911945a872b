// A remote-disk agent for tests, over plain POSIX sockets: serves image files as
// remote disks on port 50000 of a loopback address of its own (127.0.0.x, so tests
// run in parallel), answers messages 1, 3, 5, 7 and 10, records every request, and
// gives one chosen hostile answer. One client at a time; every wait is bounded.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zktest {

enum class AgentFault {
  None,
  WrongListType,     // message 1 answered with type 3
  ShortRecordList,   // promises two records, sends one, closes
  BadGeometry,       // the first record has 0 heads
  BadSectorsPerTrack,
  ZeroSectors,
  NoWriteAck,        // a write is never acknowledged
  WrongWriteAck,     // a write is acknowledged with type 4
  SilentRead,        // a read gets no answer
  CloseMidReply,     // a read's data stops half-way and the line closes
  TestTooMany,       // a test result with more sectors than tested
  TestOutOfRange,    // a test result with a sector outside the range
  CloseAfterList,    // the line closes right after the disk list
  SilentList,        // message 1 gets no answer
};

class RemoteAgent {
 public:
  // Faults act on the request number failAfter (0: the first of their kind).
  explicit RemoteAgent(std::vector<std::string> images, AgentFault fault = AgentFault::None);
  ~RemoteAgent();
  RemoteAgent(const RemoteAgent&) = delete;
  RemoteAgent& operator=(const RemoteAgent&) = delete;

  bool ok() const { return listen_ >= 0; }
  const std::string& address() const { return address_; }
  // Requests received so far: each one's fixed part (a write without its data).
  std::vector<std::vector<std::uint8_t>> Requests();
  // Surface tests: the bad sectors to report (absolute), the progress steps to send
  // first; with waitForCancel the result waits for a message 10 (up to 10 s).
  void SetTest(std::vector<std::uint32_t> bad, std::vector<std::uint32_t> progress,
               bool waitForCancel);
  bool CancelSeen() const { return cancelSeen_; }
  // With false, the read and write faults wait until armed (the set-up runs clean).
  void Arm(bool on) { armed_ = on; }
  // Closes the client's connection now (the agent goes away).
  void DropClient();

 private:
  void Serve();
  bool Handle(int fd);
  void Record(const std::uint8_t* p, std::size_t n);

  std::vector<std::string> images_;
  std::vector<int> fds_;
  AgentFault fault_;
  std::string address_;
  int listen_ = -1;
  int stop_ = -1;  // eventfd
  std::atomic<int> client_{-1};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::vector<std::uint32_t> bad_, progress_;
  bool waitForCancel_ = false;
  std::atomic<bool> cancelSeen_{false};
  std::atomic<bool> armed_{true};
};

}  // namespace zktest
