// The text link's reader: received bytes arrive in pieces of any size, are
// decoded as UTF-8 across the pieces and cut into lines. Whatever the split,
// the lines delivered are those of the whole input decoded at once.
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "serial/serial_conn.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace qv;

// A port that hands out the pieces one read at a time and then reports the
// device gone, which ends the reader.
class PiecesPort final : public SerialPort {
 public:
  explicit PiecesPort(std::deque<Bytes> pieces) : pieces_(std::move(pieces)) {}
  bool is_open() const override { return open_; }
  void close() override {
    std::lock_guard lock(mutex_);
    open_ = false;
    closed_cv_.notify_all();
  }
  Result<std::size_t> bytes_waiting() override { return pieces_.empty() ? 0 : pieces_.front().size(); }
  Result<Bytes> read(std::size_t) override {
    if (pieces_.empty()) return Error{"device gone", true};
    Bytes piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }
  Status write(std::span<const std::uint8_t>) override { return ok_status(); }
  Status drain() override { return ok_status(); }
  Status discard_input() override { return ok_status(); }
  Status set_rts(bool) override { return ok_status(); }
  Status set_dtr(bool) override { return ok_status(); }
  // The device never goes away by itself; close() ends the wait.
  std::optional<qv::Error> wait_gone() override {
    std::unique_lock lock(mutex_);
    closed_cv_.wait(lock, [this] { return !open_; });
    return std::nullopt;
  }

 private:
  std::deque<Bytes> pieces_;
  std::atomic<bool> open_{true};
  std::mutex mutex_;
  std::condition_variable closed_cv_;
};

// The lines of the whole input decoded at once: a line is dropped when its
// text passes the limit once stripped, or when it holds more than twice the
// limit before stripping.
std::vector<std::string> expected_lines(std::string_view input) {
  constexpr std::size_t limit = SerialConnection::MAX_LINE_BYTES;
  const std::string text = sanitize_utf8(input);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string_view raw(text.data() + start, lf - start);
    std::string_view line = trim_space(raw);
    if (raw.size() <= 2 * limit && line.size() <= limit && !line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the sizes of the pieces: they cycle through 1..n.
  const std::size_t longest = 1 + data[0] % 8;
  std::deque<Bytes> pieces;
  for (std::size_t at = 1, n = 1; at < size; at += n, n = n % longest + 1) {
    pieces.emplace_back(data + at, data + std::min(size, at + n));
  }

  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::vector<std::string> lines;
  SerialConnection link([&](const std::string&, const SerialSettings&) -> Result<std::unique_ptr<SerialPort>> {
    return std::unique_ptr<SerialPort>(std::make_unique<PiecesPort>(pieces));
  });
  link.on_line_received = [&](const std::string& line) { lines.push_back(line); };
  link.on_error = [](const std::string&) {};
  link.on_disconnect = [&] {
    std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  };
  fuzz::require(link.connect("fuzz"), "the scripted port opens");
  {
    std::unique_lock lock(mutex);
    ended_cv.wait(lock, [&] { return ended; });
  }
  link.disconnect();

  fuzz::require(lines == expected_lines(fuzz::as_text(data + 1, size - 1)),
                "the lines do not depend on how the bytes were split");
  return 0;
}
