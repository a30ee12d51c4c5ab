// A program with one window of the class named on its command line, shown
// until a key is pressed in it: the class reaches the desktop for any window
// made through USER, not only boss's.
#include <cstdio>
#include <cstring>

#include "w31/kernel.h"
#include "w31/user.h"

namespace {
int32_t Proc(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam) {
  if (message == WM_KEYDOWN) DestroyWindow(hwnd);
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProc(hwnd, message, wParam, lParam);
}
}  // namespace

int16_t WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR lpCmdLine, int16_t nCmdShow) {
  const char* cls = lpCmdLine ? ResolveFar(FarPtr<char>(lpCmdLine), 1) : "";
  if (std::strcmp(cls, "--help") == 0 || std::strcmp(cls, "--version") == 0) {
    std::printf("usage: window-host CLASS (a test fixture: one window of class CLASS until a key)\n");
    return 0;
  }
  WNDCLASS wc{};
  wc.lpfnWndProc = &Proc;
  wc.hInstance = hInstance;
  wc.hbrBackground = GetStockObject(WHITE_BRUSH);
  wc.lpszClassName = cls;
  if (!RegisterClass(&wc)) return 1;
  const HWND hwnd = CreateWindow(cls, "Window Host", WS_POPUP, 10, 10, 100, 100, 0, 0, hInstance, LPVOID{});
  if (!hwnd) return 1;
  ShowWindow(hwnd, nCmdShow);
  UpdateWindow(hwnd);
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
  return 0;
}
