// Child processes with pipes, bound to a cancellation scope: when the scope
// ends the child (and whatever it started in turn) is killed, so no child
// outlives the scope it was started in. Programs are run directly with an
// argument list, never through a shell. The same interface on Linux
// (posix_spawn) and Windows (CreateProcessW).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace base {

// The end of a byte stream (what Go calls io.EOF); compare with Is().
const Error& EndOfStream();

// A byte stream read in pieces.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes (at least one); 0 at the end of the stream.
  // Fails with the scope's reason when the scope ends first.
  virtual Result<size_t> Read(const Scope& scope, std::span<uint8_t> buf) = 0;
};

// Bytes held in memory, handed out in pieces of at most `chunk` bytes.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::vector<uint8_t> data, size_t chunk = 4096)
      : data_(std::move(data)), chunk_(chunk ? chunk : 1) {}
  Result<size_t> Read(const Scope& scope, std::span<uint8_t> buf) override;

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// The reading end of an operating-system pipe. Moving transfers ownership;
// the destructor closes.
class PipeReader : public Reader {
 public:
  PipeReader() = default;
  explicit PipeReader(intptr_t handle) : h_(handle) {}
  ~PipeReader() override { Close(); }
  PipeReader(PipeReader&& o) noexcept : h_(o.release()) {}
  PipeReader& operator=(PipeReader&& o) noexcept;

  Result<size_t> Read(const Scope& scope, std::span<uint8_t> buf) override;
  void Close();
  bool Valid() const { return h_ != -1; }
  intptr_t Handle() const { return h_; }
  intptr_t release() {
    intptr_t h = h_;
    h_ = -1;
    return h;
  }

 private:
  intptr_t h_ = -1;
};

// The writing end of an operating-system pipe.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(intptr_t handle) : h_(handle) {}
  ~PipeWriter() { Close(); }
  PipeWriter(PipeWriter&& o) noexcept : h_(o.release()) {}
  PipeWriter& operator=(PipeWriter&& o) noexcept;

  // Writes every byte, waiting until the reading side has taken them. Fails
  // with the scope's reason when the scope ends first, and with a broken
  // pipe error when the reading side is closed (never with a signal).
  Status Write(const Scope& scope, std::span<const uint8_t> data);
  void Close();
  bool Valid() const { return h_ != -1; }
  intptr_t Handle() const { return h_; }
  intptr_t release() {
    intptr_t h = h_;
    h_ = -1;
    return h;
  }

 private:
  intptr_t h_ = -1;
};

struct Pipe {
  PipeReader r;
  PipeWriter w;
};
// A new pipe; neither end is inherited by children unless handed to one.
Result<Pipe> NewPipe();

// One child process. Set the standard streams up, Start, then Wait exactly
// once. Destroying a started child that was not waited for kills and reaps it.
class Command {
 public:
  // program: a path, or a bare name looked up in the search path.
  Command(Scope scope, std::string program, std::vector<std::string> args);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The child reads this pipe end; without it, standard input is the null
  // device.
  void SetStdin(PipeReader r);
  // Pipes from the child's standard output and standard error; without them
  // the stream goes to the null device.
  Result<PipeReader> StdoutPipe();
  Result<PipeReader> StderrPipe();

  // Starts the child in its own process group (a job on Windows). Fails
  // when the program cannot be run or the scope has already ended; the pipe
  // ends meant for the child are then closed only with the command.
  Status Start();
  // Waits for the exit: none for status 0, otherwise "exit status N" or
  // "signal: killed" (the kill of a cancelled scope). Code "exit" carries
  // the status, code "signal" the signal number.
  MaybeError Wait();
  // Kills the child now (before Wait; afterwards it does nothing).
  void Kill();
  // The child's process id once started.
  int64_t Pid() const;
  const std::string& Program() const { return program_; }

  struct Impl;

 private:
  Scope scope_;
  std::string program_;
  std::vector<std::string> args_;
  // The child's ends of its standard streams, closed here once it runs.
  PipeReader stdin_;
  PipeWriter stdout_, stderr_;
  bool started_ = false;
  bool waited_ = false;
  std::unique_ptr<Impl> impl_;
};

// Whether a read ended because the stream or its scope did, rather than
// by a fault.
bool StreamEnded(const Error& err, const Scope& scope);

// Logs a child's standard error, each line as prefix + line (lines up to
// 64 KiB, see ReadLines). A child's last words, often why it failed, come
// after its output has ended, so the pump runs until its pipe ends rather
// than until a scope does: Stop waits up to a second for that end, then
// stops reading.
class LogPump {
 public:
  LogPump() = default;
  ~LogPump() { Stop(); }
  LogPump(const LogPump&) = delete;
  LogPump& operator=(const LogPump&) = delete;

  void Start(PipeReader r, std::string prefix);
  void Stop();

 private:
  Scope scope_;
  Signal done_;
  Tasks task_;
};

// Reads lines (ended by a line feed, a carriage return before it dropped)
// and hands each to f until the stream ends or fails. Lines longer than max
// are handed on in pieces of max bytes, so the stream keeps being drained.
// A last line without a line feed is handed on too.
void ReadLines(const Scope& scope, Reader& r, size_t max,
               const std::function<void(std::string_view)>& f);

}  // namespace base
