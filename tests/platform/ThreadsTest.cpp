/*
 * Drives threads and events through Win32-style calls and checks what callers can observe of them:
 * exit codes, wait results, handle values and last-error codes. The two thread procedures take
 * their input through the untyped parameter, one as an event name and the other as an event
 * handle. Both tests that start a thread wait on its handle before reading the final exit code.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/Platform.h"

namespace {

DWORD SetNamedEvent(LPVOID param) {
  // As the volume-lock worker does: open by name, set, close.
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, static_cast<const char*>(param));
  // Exit code 1 marks a failed open, so the test's check for 42 also proves that the name was
  // found.
  if (!e) return 1;
  SetEvent(e);
  CloseHandle(e);
  return 42;
}

DWORD WaitForGo(LPVOID param) {
  WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
  return 7;
}

TEST(PlatformThreads, WorkerSetsNamedEventAndExits) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "zk_test_init_done");
  ASSERT_NE(e, nullptr);
  // CreateEventA also succeeds on an existing name; only the last error shows that this event is
  // new.
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, SetNamedEvent, const_cast<char*>("zk_test_init_done"), 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  // The event is set before the worker closes its handle and returns, so only this wait guarantees
  // a final exit code and leaves no worker handle to keep the name alive.
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  // Manual reset: stays set until reset.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_TRUE(CloseHandle(e));
  // The name died with its last handle.
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "zk_test_init_done"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(PlatformThreads, StillActiveUntilDone) {
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, WaitForGo, go, 0, nullptr);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(go);
}

TEST(PlatformThreads, AutoResetWakesOneWait) {
  HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the first wait reset it
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_OBJECT_0);
  CloseHandle(e);
}

TEST(PlatformThreads, SameNameOpensSameEvent) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "zk_shared");
  HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "zk_shared");  // state ignored
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);
  // Had b's arguments counted, the event would start set and this wait would succeed.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(PlatformThreads, BadHandles) {
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(INVALID_HANDLE_VALUE));
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
