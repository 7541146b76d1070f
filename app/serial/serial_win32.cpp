// The serial port on Windows (\\.\COMn), with overlapped I/O waited for
// against deadlines, so every operation keeps its time-out and close() from
// another thread can wake a waiting read or write.
#include "serial/serial_port.hpp"

#include "common/win32_text.hpp"

#include <windows.h>

#include <timeapi.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace qv {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr UINT TIMER_PERIOD_MS = 1;

// What Windows and its USB serial drivers answer on a port whose adapter has
// been pulled out.
bool is_gone_code(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_REMOVED:
      return true;
    default:
      return false;
  }
}

Error os_error(DWORD code) { return Error{win32_error_text(code), is_gone_code(code)}; }
Error last_error() { return os_error(::GetLastError()); }
Error closed_error() { return Error{"Port is closed"}; }

// A name as the user knows it (COM3) or already in the device namespace
// (\\.\COM3); nothing that names a file, a folder or another namespace.
std::optional<std::wstring> device_path(const std::string& name) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  std::string_view bare = name;
  if (bare.starts_with(kDevicePrefix)) bare.remove_prefix(kDevicePrefix.size());
  // A NUL would end the name early, naming another port.
  if (bare.empty() || bare.find_first_of("\\/:*?\"<>|") != std::string_view::npos ||
      bare.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return widen(std::string(kDevicePrefix) + std::string(bare));
}

Status configure(HANDLE h, const SerialSettings& s) {
  if (s.baud <= 0) return Error{"Unsupported baud rate " + std::to_string(s.baud)};
  if (s.data_bits < 5 || s.data_bits > 8) return Error{"Unsupported data bits " + std::to_string(s.data_bits)};
  if (s.stop_bits != 1 && s.stop_bits != 2) return Error{"Unsupported stop bits " + std::to_string(s.stop_bits)};

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return last_error();
  dcb.BaudRate = static_cast<DWORD>(s.baud);
  dcb.ByteSize = static_cast<BYTE>(s.data_bits);
  dcb.Parity = s.parity == Parity::odd ? ODDPARITY : s.parity == Parity::even ? EVENPARITY : NOPARITY;
  dcb.StopBits = s.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = s.parity != Parity::none;
  // No flow control; DTR and RTS asserted until a link sets them.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  // Left on by another program, it would replace a byte with a parity error
  // by a character of its choice rather than hand the byte on.
  dcb.fErrorChar = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(h, &dcb)) return last_error();

  // A read returns at once with what is waiting, else with the first byte to
  // arrive, else empty after the read time-out; a write gives up after the
  // write time-out. Each wait below also keeps its own deadline, should a
  // driver not honour these.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max<long long>(1, s.read_timeout.count()));
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(std::max<long long>(1, s.write_timeout.count()));
  if (!::SetCommTimeouts(h, &timeouts)) return last_error();
  ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return ok_status();
}

// A manual-reset event for one overlapped operation.
class Overlapped {
 public:
  Overlapped() { ov_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (ov_.hEvent != nullptr) ::CloseHandle(ov_.hEvent);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  bool valid() const { return ov_.hEvent != nullptr; }
  OVERLAPPED* get() { return &ov_; }

 private:
  OVERLAPPED ov_{};
};

class Win32SerialPort final : public SerialPort {
 public:
  // While a port is open the system timer ticks every millisecond: on the
  // default 15.6 ms tick the links' short waits (the HART modem's line
  // turnaround, the Modbus answer's 5 ms quiet gap and 10 ms looks) would end
  // up to a tick late.
  Win32SerialPort(HANDLE handle, HANDLE wake, const SerialSettings& settings)
      : handle_(handle), wake_(wake), settings_(settings) {
    ::timeBeginPeriod(TIMER_PERIOD_MS);
  }
  ~Win32SerialPort() override { close(); }

  bool is_open() const override { return open_.load(); }

  void close() override {
    if (!open_.exchange(false)) return;
    // Wake every thread waiting on the port; the event stays set, so every
    // later wait ends at once. Then wait for those threads to leave it.
    ::SetEvent(wake_);
    std::unique_lock lock(handle_mutex_);
    ::CloseHandle(handle_);
    ::CloseHandle(wake_);
    handle_ = INVALID_HANDLE_VALUE;
    wake_ = nullptr;
    ::timeEndPeriod(TIMER_PERIOD_MS);
  }

  Result<std::size_t> bytes_waiting() override {
    auto lock = hold();
    if (!lock) return closed_error();
    return input_count();
  }

  Result<Bytes> read(std::size_t max) override {
    auto lock = hold();
    if (!lock) return closed_error();
    if (max == 0) return Bytes{};
    max = std::min<std::size_t>(max, MAXDWORD);
    // What is waiting comes at once; with nothing waiting, the wait is for
    // one byte, which any driver ends as soon as it arrives, and then for
    // what came with it.
    auto waiting = input_count();
    if (!waiting) return waiting.error();
    Bytes out(std::clamp<std::size_t>(*waiting, 1, max));
    auto done = read_into(out.data(), out.size());
    if (!done) return done.error();
    out.resize(*done);
    if (*waiting == 0 && *done == 1 && max > 1) {
      auto more = input_count();
      if (more && *more > 0) {
        const std::size_t extra = std::min(*more, max - 1);
        out.resize(1 + extra);
        auto rest = read_into(out.data() + 1, extra);
        out.resize(1 + (rest ? *rest : 0));
      }
    }
    return out;
  }

  Status write(std::span<const std::uint8_t> bytes) override {
    // One caller at a time, so the bytes of each request stay together.
    std::lock_guard writing(write_mutex_);
    auto lock = hold();
    if (!lock) return closed_error();
    // One deadline for the whole write: a driver may end each request early
    // with part of the bytes, and each further request waits only what is left.
    const auto deadline = SteadyClock::now() + settings_.write_timeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Error{"Write timed out"};
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, MAXDWORD));
      auto done = transfer(left, [&](OVERLAPPED* ov) {
        return ::WriteFile(handle_, bytes.data() + sent, chunk, nullptr, ov);
      });
      if (!done) return done.error();
      if (*done == 0) return Error{"Write timed out"};
      sent += *done;
    }
    return ok_status();
  }

  Status drain() override {
    auto lock = hold();
    if (!lock) return closed_error();
    if (!::FlushFileBuffers(handle_)) return last_error();
    return ok_status();
  }

  Status discard_input() override {
    auto lock = hold();
    if (!lock) return closed_error();
    if (!::PurgeComm(handle_, PURGE_RXCLEAR)) return last_error();
    return ok_status();
  }

  Status set_rts(bool on) override { return escape(on ? SETRTS : CLRRTS); }
  Status set_dtr(bool on) override { return escape(on ? SETDTR : CLRDTR); }

  std::optional<Error> wait_gone() override {
    auto lock = hold();
    if (!lock) return std::nullopt;
    // Windows tells of a pulled adapter only through the next call on the
    // port, so the port is asked a few times a second; close() ends the wait.
    while (::WaitForSingleObject(wake_, 250) == WAIT_TIMEOUT) {
      auto count = input_count();
      if (!count && count.error().gone) return count.error();
    }
    return std::nullopt;
  }

 private:
  // Keeps the handle open for one operation; empty once the port is closed,
  // so no new operation queues up in front of a waiting close().
  std::shared_lock<std::shared_mutex> hold() {
    if (!open_) return {};
    std::shared_lock lock(handle_mutex_);
    if (handle_ == INVALID_HANDLE_VALUE) lock.unlock();
    return lock;
  }

  // The bytes in the driver's input buffer; ClearCommError also fails once
  // the device is gone.
  Result<std::size_t> input_count() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle_, &errors, &status)) return last_error();
    return static_cast<std::size_t>(status.cbInQue);
  }

  Result<std::size_t> read_into(std::uint8_t* data, std::size_t count) {
    return transfer(settings_.read_timeout, [&](OVERLAPPED* ov) {
      return ::ReadFile(handle_, data, static_cast<DWORD>(count), nullptr, ov);
    });
  }

  Status escape(DWORD function) {
    auto lock = hold();
    if (!lock) return closed_error();
    if (!::EscapeCommFunction(handle_, function)) return last_error();
    return ok_status();
  }

  // Starts one overlapped read or write and waits for it until `timeout`, a
  // little beyond it, or close(). The bytes moved, 0 when the time passed
  // without any. Called with handle_mutex_ held shared.
  template <class Start>
  Result<std::size_t> transfer(std::chrono::milliseconds timeout, Start start) {
    Overlapped ov;
    if (!ov.valid()) return last_error();
    if (!start(ov.get()) && ::GetLastError() != ERROR_IO_PENDING) return last_error();
    // The driver ends the request at the time-out; this wait is the backstop.
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout + std::chrono::milliseconds(250));
    HANDLE events[2] = {ov.get()->hEvent, wake_};
    const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(limit.count()));
    const bool cancelled = woke != WAIT_OBJECT_0;
    if (cancelled) ::CancelIoEx(handle_, ov.get());
    DWORD moved = 0;
    if (!::GetOverlappedResult(handle_, ov.get(), &moved, TRUE)) {
      const DWORD code = ::GetLastError();
      if (woke == WAIT_OBJECT_0 + 1) return closed_error();
      // Wine ends a request whose time-out passed with nothing moved as a
      // failure (ERROR_TIMEOUT), where Windows reports success with 0 bytes.
      if (!(cancelled && code == ERROR_OPERATION_ABORTED) && code != ERROR_TIMEOUT) return os_error(code);
    }
    if (woke == WAIT_OBJECT_0 + 1 && moved == 0) return closed_error();
    return static_cast<std::size_t>(moved);
  }

  // handle_ and wake_ change only in close(), under the exclusive lock; every
  // operation holds the shared lock while it uses them.
  mutable std::shared_mutex handle_mutex_;
  std::mutex write_mutex_;
  HANDLE handle_;
  HANDLE wake_;
  std::atomic<bool> open_{true};
  const SerialSettings settings_;
};

}  // namespace

Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& name, const SerialSettings& settings) {
  const auto path = device_path(name);
  if (!path) return Error{"Not a serial port name"};
  // No sharing: Windows refuses a second program the port while we hold it.
  // The handle is not inherited by programs the tool starts.
  HANDLE h = ::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  if (::GetFileType(h) != FILE_TYPE_CHAR) {
    ::CloseHandle(h);
    return Error{"Not a serial port"};
  }
  if (Status st = configure(h, settings); !st) {
    ::CloseHandle(h);
    return st.error();
  }
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    Error e = last_error();
    ::CloseHandle(h);
    return e;
  }
  return std::unique_ptr<SerialPort>(std::make_unique<Win32SerialPort>(h, wake, settings));
}

}  // namespace qv
