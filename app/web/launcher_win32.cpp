// Opening the browser, the console and the process's own path on Windows.
#include "web/launcher.hpp"
#include "web/launcher_win32.hpp"

#include "common/win32_text.hpp"

#include <windows.h>

#include <io.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace qv::web {
namespace {

// Ctrl-C, Ctrl-Break, a closed console window, logoff and shutdown all end
// the tool as its window's close button does.
BOOL WINAPI on_console_event(DWORD) { end_process(0); }

std::wstring system_directory() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring(L"C:\\Windows\\System32");
}

// A program built for the window starts without a console: its streams are
// then bound to no file, or to no handle.
bool unbound(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return true;
  const std::intptr_t handle = _get_osfhandle(fd);
  return handle == -1 || handle == -2;
}

}  // namespace

void end_process(unsigned status) {
  std::fflush(stdout);
  // At once and without destructors: the server and the links' threads still
  // run, and Windows releases the ports, sockets and files of the process.
  ::TerminateProcess(::GetCurrentProcess(), status);
  ::ExitProcess(status);  // not reached
}

void keep_from_children(std::intptr_t handle) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

void open_browser(const std::string& address) {
  // The shell's handler for the address's scheme, started through a process
  // of its own that inherits no handle: ShellExecute would hand the
  // tool's inheritable sockets to the browser, which would then keep port
  // 8200 taken after the tool has ended.
  std::wstring command =
      L"\"" + system_directory() + L"\\rundll32.exe\" url.dll,FileProtocolHandler " + widen(address);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &process)) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
}

void attach_console() {
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    // Output that is already redirected (a pipe, a file) stays where it goes.
    // The C runtime's own stream is asked, not the standard handle: attaching
    // may fill in an empty handle, but never binds a stream the runtime left
    // unbound at start.
    if (unbound(stdout)) std::freopen("CONOUT$", "w", stdout);
    if (unbound(stderr)) std::freopen("CONOUT$", "w", stderr);
    std::cout.clear();
    std::cerr.clear();
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qv::web
