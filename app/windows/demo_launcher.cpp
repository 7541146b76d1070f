// "QV-270-K Tool (demo)": starts qv270k.exe beside it with --demo, since a
// double-click cannot pass a switch. A GUI program, so no console flashes up.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = 0;
  while ((n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size()) {
    path.resize(path.size() * 2);
  }
  if (n == 0) return 1;
  path.resize(n);
  const std::wstring folder = path.substr(0, path.find_last_of(L'\\') + 1);
  const std::wstring tool = folder + L"qv270k.exe";
  std::wstring command = L"\"" + tool + L"\" --demo";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process)) {
    ::MessageBoxW(nullptr, L"qv270k.exe was not found beside this program.", L"QV-270-K Tool (demo)",
                  MB_ICONERROR | MB_OK);
    return 1;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return 0;
}
