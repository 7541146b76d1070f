// Stands in for the browser in the Wine prefix's http handler: appends the
// time (milliseconds on the system clock) and the address to the file that
// QV_URL_LOG names, then stays alive for a while, as a browser does, holding
// whatever handles it was given.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("QV_URL_LOG");
  if (log == nullptr || argc < 2) return 2;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (std::FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "%lld %s\n", static_cast<long long>(now), argv[1]);
    std::fclose(f);
  }
  ::Sleep(60'000);
  return 0;
}
