// The parts of the launcher that are the same on every system.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/process.h"

#include "base/log.h"

namespace base {

const Error& EndOfStream() {
  static const Error eof("EOF");
  return eof;
}

// Returns 0, not an error, once the data is used up: 10 bytes with a chunk_ of 4 and a large
// enough buf come as 4, 4, 2, then 0.
Result<size_t> BytesReader::Read(const Scope& scope, std::span<uint8_t> buf) {
  if (scope.Done()) return Fail(scope.Err().value_or(Scope::Canceled()));
  size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

void ReadLines(const Scope& scope, Reader& r, size_t max,
               const std::function<void(std::string_view)>& f) {
  // With max 0 the splitting loop below would take nothing and never end.
  if (max == 0) max = 1;
  std::string line;
  std::vector<uint8_t> buf(64 * 1024);
  auto emit = [&](std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    f(s);
  };
  for (;;) {
    auto n = r.Read(scope, buf);
    if (!n || *n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Never hold more than max bytes of one line.
      while (line.size() + part.size() > max) {
        // With max 4, "abcdefghij" gives "abcd" and "efgh" here and leaves "ij" for the newline;
        // exactly 4 bytes stay whole.
        size_t take = max - line.size();
        line.append(part.substr(0, take));
        part.remove_prefix(take);
        f(line);
        line.clear();
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      emit(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // Text without a final newline is still delivered, also when a read error ended the loop.
  if (!line.empty()) emit(line);
}

void Command::SetStdin(PipeReader r) {
  stdin_ = std::move(r);
}

Result<PipeReader> Command::StdoutPipe() {
  if (started_ || stdout_.Valid()) return Fail(Error("StdoutPipe: ya preparado"));
  auto p = NewPipe();
  if (!p) return Fail(p.error());
  // The command keeps the write end for the child; the caller owns the read end.
  stdout_ = std::move(p->w);
  return std::move(p->r);
}

Result<PipeReader> Command::StderrPipe() {
  if (started_ || stderr_.Valid()) return Fail(Error("StderrPipe: ya preparado"));
  auto p = NewPipe();
  if (!p) return Fail(p.error());
  stderr_ = std::move(p->w);
  return std::move(p->r);
}

// An error that matches the scope's own reason for ending counts as a normal end too.
bool StreamEnded(const Error& err, const Scope& scope) {
  if (err.Is(EndOfStream())) return true;
  auto why = scope.Err();
  return why && err.Is(*why);
}

void LogPump::Start(PipeReader r, std::string prefix) {
  task_.Go([scope = scope_, done = done_, r = std::make_shared<PipeReader>(std::move(r)),
            prefix = std::move(prefix)] {
    ReadLines(scope, *r, 64 * 1024,
              [&](std::string_view line) { LogLine(prefix + std::string(line)); });
    done.Raise();
  });
}

void LogPump::Stop() {
  // Give the pump up to a second to drain its pipe, so that the last lines are not lost. Cancel
  // only then: while something holds the write end open, Wait could block without it.
  if (task_.Running() > 0) Select(Raised(done_), After(std::chrono::seconds(1)));
  scope_.Cancel();
  task_.Wait();
}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  // A self-move would otherwise close the handle it has to keep.
  if (this != &o) {
    Close();
    h_ = o.release();
  }
  return *this;
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.release();
  }
  return *this;
}

}  // namespace base
