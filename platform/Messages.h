// Windows without a screen: a window is a target for messages, owned by the thread
// that made it, with a class's window procedure and named properties. Each thread has
// its own message queue; PostMessageA appends to the owner's queue from any thread,
// PeekMessageA / DispatchMessageA run the procedure on the owner. Nothing is drawn.
#pragma once
#include "platform/WinTypes.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = ULONG_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM w, LPARAM l);

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_USER = 0x0400;
constexpr UINT PM_REMOVE = 0x0001;
constexpr DWORD QS_ALLINPUT = 0x04FF;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HANDLE hIcon;
  HANDLE hCursor;
  HANDLE hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HANDLE hIconSm;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

inline WORD LOWORD(LPARAM v) { return static_cast<WORD>(static_cast<ULONG_PTR>(v) & 0xFFFF); }
inline WORD HIWORD(LPARAM v) { return static_cast<WORD>((static_cast<ULONG_PTR>(v) >> 16) & 0xFFFF); }

ATOM RegisterClassExA(const WNDCLASSEXA* windowClass);
// TRUE with the class record filled when a class of that name is registered.
BOOL GetClassInfoExA(HINSTANCE instance, LPCSTR className, WNDCLASSEXA* out);
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HANDLE menu, HINSTANCE instance,
                     LPVOID parameter);
// Sends WM_DESTROY to the procedure, then forgets the window and its queued messages.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL SetPropA(HWND window, LPCSTR name, HANDLE value);
HANDLE GetPropA(HWND window, LPCSTR name);
HANDLE RemovePropA(HWND window, LPCSTR name);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM w, LPARAM l);
BOOL PostMessageA(HWND window, UINT message, WPARAM w, LPARAM l);
BOOL PeekMessageA(LPMSG msg, HWND window, UINT first, UINT last, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
// WAIT_OBJECT_0 + i for a signalled handle, WAIT_OBJECT_0 + count when a message is
// queued for this thread, WAIT_TIMEOUT, or WAIT_FAILED (bad handle).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask);
