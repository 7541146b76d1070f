// Looks at the control window from outside, as a user would see it:
//   window_probe wait      waits for the window, prints the time it appeared
//   window_probe describe  prints its title, styles, sizes, the screen's size
//                          and each control's class, text (as shown) and place
//   window_probe press T   clicks the button that shows the text T
// One "key value" line each; exit status 1 when there is no window.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring text_of(HWND hwnd) {
  wchar_t buffer[256] = {};
  ::GetWindowTextW(hwnd, buffer, 256);
  return buffer;
}

// What a control without SS_NOPREFIX shows: "&&" as "&", a lone "&" as nothing.
std::wstring as_shown(HWND hwnd, const std::wstring& text) {
  wchar_t type[64] = {};
  ::GetClassNameW(hwnd, type, 64);
  const bool prefix = _wcsicmp(type, L"Button") == 0 || !(::GetWindowLongW(hwnd, GWL_STYLE) & SS_NOPREFIX);
  if (!prefix) return text;
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'&' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

HWND find_window(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    HWND hwnd = ::FindWindowW(L"QV270KControlWindow", nullptr);
    if (hwnd != nullptr && ::IsWindowVisible(hwnd)) return hwnd;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    ::Sleep(20);
  }
}

std::vector<HWND> children_of(HWND hwnd) {
  std::vector<HWND> out;
  ::EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  HWND hwnd = find_window(command == "wait" ? 120'000 : 10'000);
  if (hwnd == nullptr) {
    std::printf("window none\n");
    return 1;
  }
  if (command == "wait") {
    std::printf("appeared %lld\n", now_ms());
    return 0;
  }
  if (command == "describe") {
    RECT outer{};
    RECT client{};
    ::GetWindowRect(hwnd, &outer);
    ::GetClientRect(hwnd, &client);
    const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
    std::printf("title %s\n", utf8(text_of(hwnd)).c_str());
    std::printf("sizable %d\n", (style & WS_THICKFRAME) != 0);
    std::printf("maximizable %d\n", (style & WS_MAXIMIZEBOX) != 0);
    std::printf("outer %ld %ld %ld %ld\n", outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top);
    std::printf("client %ld %ld\n", client.right, client.bottom);
    std::printf("screen %d %d\n", ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
    for (HWND child : children_of(hwnd)) {
      wchar_t type[64] = {};
      ::GetClassNameW(child, type, 64);
      RECT r{};
      ::GetWindowRect(child, &r);
      POINT at{r.left, r.top};
      ::ScreenToClient(hwnd, &at);
      std::printf("control %s|%s|%ld %ld %ld %ld\n", utf8(type).c_str(), utf8(as_shown(child, text_of(child))).c_str(),
                  at.x, at.y, r.right - r.left, r.bottom - r.top);
    }
    return 0;
  }
  if (command == "press" && argc == 3) {
    for (HWND child : children_of(hwnd)) {
      if (utf8(as_shown(child, text_of(child))) == argv[2]) {
        // As the button itself tells its window of a click.
        ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(child), BN_CLICKED),
                       reinterpret_cast<LPARAM>(child));
        std::printf("pressed %lld\n", now_ms());
        return 0;
      }
    }
    std::printf("button none\n");
    return 1;
  }
  return 2;
}
