// The control window of window mode, in plain Win32: it tells that the server
// runs (or, in red, why it could not start), opens the browser 1500 ms after
// it is built and on request, and ends the tool when it is closed. Sizes
// follow the window's DPI, so it is sharp on a scaled display and keeps its
// layout when moved to another monitor.
#include "web/launcher.hpp"
#include "web/launcher_win32.hpp"

#include "common/win32_text.hpp"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::web {
namespace {

constexpr wchar_t kClassName[] = L"QV270KControlWindow";
constexpr wchar_t kTitle[] = L"QV-270-K Tool";
constexpr int kOpenButton = 101;
constexpr int kStopButton = 102;
constexpr UINT_PTR kBrowserTimer = 1;
constexpr UINT kBrowserDelayMs = static_cast<UINT>(BROWSER_DELAY.count());
constexpr UINT kServerFailed = WM_APP + 1;
constexpr COLORREF kGreen = RGB(0, 128, 0);
constexpr COLORREF kRed = RGB(192, 0, 0);
// A failure text wider than this wraps onto further lines.
constexpr int kLongestStatusLine = 360;
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // no sizing border

struct ControlWindow {
  HWND window = nullptr;
  HWND heading = nullptr;
  HWND status = nullptr;
  HWND open = nullptr;
  HWND stop = nullptr;
  HFONT heading_font = nullptr;
  HFONT status_font = nullptr;
  HFONT button_font = nullptr;
};

ControlWindow g_window;  // the one window, used on the main thread only

// Why the server is not running, once the server's thread has said so. The
// thread may end before the window exists: it leaves the text here and tells
// the window if there is one, and the window looks here once it is built.
std::mutex g_failure_mutex;
std::optional<std::wstring> g_failure;
std::atomic<HWND> g_failure_target{nullptr};
bool g_failed = false;  // shown in the status line; main thread only

HFONT segoe(int points, int weight, UINT dpi) {
  return ::CreateFontW(-::MulDiv(points, static_cast<int>(dpi), 72), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// The font buttons have by default: the system's message font at this DPI.
HFONT default_font(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    return segoe(9, FW_NORMAL, dpi);
  }
  return ::CreateFontIndirectW(&metrics.lfMessageFont);
}

struct Extent {
  int width = 0;
  int height = 0;
};

// The control's text on one line, or wrapped at word breaks within
// `longest` pixels when it is wider.
Extent text_extent(HDC dc, HFONT font, HWND control, int longest = 0) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  const int n = ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
  ::SelectObject(dc, font);
  RECT box{0, 0, 0, 0};
  ::DrawTextW(dc, text.c_str(), n, &box, DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
  if (longest > 0 && box.right > longest) {
    box = RECT{0, 0, longest, 0};
    ::DrawTextW(dc, text.c_str(), n, &box, DT_CALCRECT | DT_NOPREFIX | DT_WORDBREAK | DT_CENTER);
  }
  return {box.right - box.left, box.bottom - box.top};
}

// A button `chars` characters wide and `lines` text lines high, with the
// room its frame needs around the text.
Extent button_extent(HDC dc, HFONT font, int chars, int lines, UINT dpi) {
  ::SelectObject(dc, font);
  SIZE zero{};
  ::GetTextExtentPoint32W(dc, L"0", 1, &zero);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  const int pad = ::MulDiv(6, static_cast<int>(dpi), 96);
  return {chars * zero.cx + 2 * pad, lines * metrics.tmHeight + 2 * pad};
}

void replace_font(HFONT& slot, HFONT font) {
  if (slot != nullptr) ::DeleteObject(slot);
  slot = font;
}

// Lays the content out at `dpi` and gives the window its natural size: one
// column, each element centred, inside margins of 20 px left and right and
// 15 px top and bottom.
void lay_out(ControlWindow& w, UINT dpi) {
  const auto px = [dpi](int n) { return ::MulDiv(n, static_cast<int>(dpi), 96); };
  replace_font(w.heading_font, segoe(14, FW_BOLD, dpi));
  replace_font(w.status_font, segoe(10, FW_NORMAL, dpi));
  replace_font(w.button_font, default_font(dpi));

  HDC dc = ::GetDC(w.window);
  const HGDIOBJ old = ::SelectObject(dc, w.heading_font);
  const Extent heading = text_extent(dc, w.heading_font, w.heading);
  const Extent status = text_extent(dc, w.status_font, w.status, px(kLongestStatusLine));
  const Extent open = button_extent(dc, w.button_font, 18, 2, dpi);
  const Extent stop = button_extent(dc, w.button_font, 18, 1, dpi);
  ::SelectObject(dc, old);
  ::ReleaseDC(w.window, dc);

  const int content = std::max({heading.width, status.width, open.width, stop.width});
  const int width = content + 2 * px(20);
  int y = px(15);
  const auto place = [&](HWND control, HFONT font, Extent size, int above, int below) {
    y += above;
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    ::SetWindowPos(control, nullptr, (width - size.width) / 2, y, size.width, size.height, SWP_NOZORDER);
    y += size.height + below;
  };
  place(w.heading, w.heading_font, heading, 0, 0);
  place(w.status, w.status_font, status, px(4), px(12));
  place(w.open, w.button_font, open, px(4), px(4));
  place(w.stop, w.button_font, stop, px(4), px(4));
  const int height = y + px(15);

  RECT frame{0, 0, width, height};
  ::AdjustWindowRectExForDpi(&frame, kStyle, FALSE, 0, dpi);
  ::SetWindowPos(w.window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(w.window, nullptr, TRUE);
}

// Centred once: x = floor(W / 2) - floor(w / 2), y likewise, with the
// window's outer size and the screen's size in pixels.
void centre(HWND window) {
  RECT r{};
  ::GetWindowRect(window, &r);
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  const int screen_w = ::GetSystemMetrics(SM_CXSCREEN);
  const int screen_h = ::GetSystemMetrics(SM_CYSCREEN);
  ::SetWindowPos(window, nullptr, screen_w / 2 - w / 2, screen_h / 2 - h / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void open_page() { open_browser(std::string(LOCAL_PAGE_ADDRESS)); }

// The status line says why the server is not running, in red, and the window
// takes the size of its new content, centred again.
void show_failure(ControlWindow& w) {
  std::wstring text;
  {
    std::lock_guard lock(g_failure_mutex);
    if (!g_failure || g_failed) return;
    text = L"Server not running: " + *g_failure;
  }
  g_failed = true;
  ::SetWindowTextW(w.status, text.c_str());
  lay_out(w, ::GetDpiForWindow(w.window));
  centre(w.window);
}

// On the server's thread once start_server has returned.
void server_ended(const std::string& failure) {
  if (failure.empty()) return;
  {
    std::lock_guard lock(g_failure_mutex);
    g_failure = widen(failure);
  }
  if (HWND window = g_failure_target.load()) ::PostMessageW(window, kServerFailed, 0, 0);
}

LRESULT CALLBACK on_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == kOpenButton) open_page();
      if (LOWORD(wparam) == kStopButton) ::DestroyWindow(hwnd);
      return 0;
    case WM_TIMER:
      if (wparam == kBrowserTimer) {
        ::KillTimer(hwnd, kBrowserTimer);
        open_page();
      }
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
      const bool status = reinterpret_cast<HWND>(lparam) == g_window.status;
      ::SetTextColor(dc, status ? (g_failed ? kRed : kGreen) : ::GetSysColor(COLOR_BTNTEXT));
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      lay_out(g_window, HIWORD(wparam));
      return 0;
    }
    case kServerFailed:
      show_failure(g_window);
      return 0;
    case WM_ENDSESSION:
      if (wparam) end_process(0);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

HWND add_control(HWND parent, const wchar_t* type, const wchar_t* text, DWORD style, int id) {
  return ::CreateWindowExW(0, type, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
}

bool build_window() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = on_message;
  window_class.hInstance = instance;
  window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                         ::GetSystemMetrics(SM_CXSMICON),
                                                         ::GetSystemMetrics(SM_CYSMICON), 0));
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
  window_class.lpszClassName = kClassName;
  if (!::RegisterClassExW(&window_class)) return false;

  ControlWindow& w = g_window;
  w.window = ::CreateWindowExW(0, kClassName, kTitle, kStyle, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr, nullptr,
                               instance, nullptr);
  if (w.window == nullptr) return false;
  w.heading = add_control(w.window, L"STATIC", kTitle, SS_CENTER | SS_NOPREFIX, 0);
  const std::wstring status = L"Server running on port " + std::to_wstring(SERVER_PORT);
  w.status = add_control(w.window, L"STATIC", status.c_str(), SS_CENTER | SS_NOPREFIX, 0);
  w.open = add_control(w.window, L"BUTTON", L"Open in Browser", WS_TABSTOP | BS_PUSHBUTTON, kOpenButton);
  // A button reads "&" as a mnemonic mark; doubled, each shows as itself.
  w.stop = add_control(w.window, L"BUTTON", L"Stop &&&& Exit", WS_TABSTOP | BS_PUSHBUTTON, kStopButton);
  return true;
}

}  // namespace

int run_gui(std::function<std::string()> start_server) {
  // Does nothing when the manifest has already made the process aware.
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  std::thread([start = std::move(start_server)] { server_ended(start()); }).detach();
  if (!build_window()) end_process(1);
  ::SetTimer(g_window.window, kBrowserTimer, kBrowserDelayMs, nullptr);
  lay_out(g_window, ::GetDpiForWindow(g_window.window));
  centre(g_window.window);
  g_failure_target = g_window.window;
  show_failure(g_window);  // a server that failed before the window was there
  ::ShowWindow(g_window.window, SW_SHOWNORMAL);
  ::UpdateWindow(g_window.window);

  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (::IsDialogMessageW(g_window.window, &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  end_process(0);
}

}  // namespace qv::web
