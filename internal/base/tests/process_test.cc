/*
 * Runs real child processes on Linux and checks how they start, exchange data through pipes and
 * end, then tests pipes and line splitting alone. A command's pipes are set up before Start, its
 * output is read to the end, and Wait then gives the outcome, which is empty on success.
 * Cancelling a scope kills the child's whole process group and fails pipe reads and writes made
 * under it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "proctable.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A failed read ends the loop just as end of file does, so callers get whatever had arrived.
std::string readAll(const Scope& scope, PipeReader& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(scope, buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(Command, ProgramMissing) {
  Scope scope;
  // One name has a slash and one is bare; either must fail in Start itself, not later as an exit
  // status.
  for (const char* program : {"/nonexistent/prog", "no-such-program-anywhere"}) {
    Command cmd(scope, program, {});
    auto st = cmd.Start();
    ASSERT_FALSE(st) << program;
    EXPECT_EQ(st.error().Code("errno"), ENOENT) << program;
  }
}

TEST(Command, ExitStatus) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"exit 0", "<nil>"},
      {"exit 7", "exit status 7"},
      {"kill -TERM $$", "signal: terminated"},
  };
  Scope scope;
  for (const auto& c : cases) {
    Command cmd(scope, "/bin/sh", {"-c", c.script});
    ASSERT_TRUE(cmd.Start());
    EXPECT_EQ(fmt::format("{}", cmd.Wait()), c.want) << c.script;
  }
}

TEST(Command, Pipes) {
  Scope scope;
  auto in = NewPipe();
  ASSERT_TRUE(in);
  // No shell between us and the program: every argument arrives as it is.
  Command cmd(scope, "/bin/sh",
              {"-c", "cat; printf '%s|' \"$@\" >&2", "sh", "a b", "$HOME", "'q'"});
  cmd.SetStdin(std::move(in->r));
  auto out = cmd.StdoutPipe();
  auto err = cmd.StderrPipe();
  ASSERT_TRUE(out && err);
  ASSERT_TRUE(cmd.Start());
  std::string big(200000, 'z');  // more than a pipe holds
  Tasks t;
  // The write needs its own task: cat echoes as it reads, so with nobody draining its output both
  // pipes would fill and block the writer for good.
  t.Go([&] {
    EXPECT_TRUE(
        in->w.Write(scope, std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
    // cat ends only at end of input, which needs this write end closed.
    in->w.Close();
  });
  EXPECT_EQ(readAll(scope, *out), big);
  EXPECT_EQ(readAll(scope, *err), "a b|$HOME|'q'|");
  EXPECT_FALSE(cmd.Wait());
}

TEST(Command, OnlyTheStandardStreamsAreInherited) {
  int opened = ::open("/dev/null", O_RDONLY);
  // Taking a number from 50 up keeps this descriptor clear of 0 to 3, so a leak would show as an
  // extra line.
  int leaked = ::fcntl(opened, F_DUPFD, 50);  // no close-on-exec
  ::close(opened);
  ASSERT_GE(leaked, 50);
  auto extra = NewPipe();  // ours, for another child
  ASSERT_TRUE(extra);
  Scope scope;
  Command cmd(scope, "/bin/ls", {"-1", "/proc/self/fd"});
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd.Start());
  std::string fds = readAll(scope, *out);
  EXPECT_FALSE(cmd.Wait());
  // ls's own directory handle is 3.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
  ::close(leaked);
}

TEST(Command, CancelKillsTheGroup) {
  Scope parent;
  Command cmd(parent.Child(), "/bin/sh", {"-c", "sleep 60 & sleep 60"});
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd.Start());
  int64_t pid = cmd.Pid();
  // Signal 0 only probes, and a negative pid names a group, so this shows the child leads its own.
  EXPECT_EQ(::kill(-static_cast<pid_t>(pid), 0), 0);
  parent.Cancel();
  EXPECT_EQ(fmt::format("{}", cmd.Wait()), "signal: killed");
  // The parent scope has ended and reads under it would fail, so reading needs another.
  Scope fresh;
  EXPECT_EQ(readAll(fresh, *out), "");  // the background child let go too
  EXPECT_TRUE(test::GroupGone(pid));

  // A scope that has already ended starts nothing.
  Command late(parent, "/bin/true", {});
  EXPECT_FALSE(late.Start());
}

TEST(Command, DestroyedWithoutWaitKills) {
  int64_t pid = 0;
  {
    Scope scope;
    Command cmd(scope, "/bin/sleep", {"60"});
    ASSERT_TRUE(cmd.Start());
    pid = cmd.Pid();
  }
  EXPECT_TRUE(test::GroupGone(pid));
}

TEST(Pipe, BrokenAndCancelled) {
  Scope scope;
  {
    auto p = NewPipe();
    ASSERT_TRUE(p);
    p->r.Close();
    uint8_t b[1] = {1};
    auto st = p->w.Write(scope, b);  // no SIGPIPE ends the test
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code("errno"), EPIPE);
  }
  {
    auto p = NewPipe();
    ASSERT_TRUE(p);
    Scope s = scope.Child();
    Tasks t;
    t.Go([&] {
      std::this_thread::sleep_for(50ms);
      s.Cancel();
    });
    // 1 MiB is more than a pipe holds by default, so the write is still blocked when the cancel
    // comes.
    std::vector<uint8_t> big(1 << 20);
    auto st = p->w.Write(s, big);  // nobody reads
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Scope::Canceled()));
    auto n = p->r.Read(s, big);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(Scope::Canceled()));
  }
}

TEST(ReadLines, Splits) {
  struct Case {
    std::string in;
    size_t max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\r\nb\nc", 100, {"a", "b", "c"}},
      {"\n\r\n", 100, {"", ""}},
      {"abcdefgh\nij\n", 3, {"abc", "def", "gh", "ij"}},
      {"x\ry\n", 100, {"x\ry"}},  // only a carriage return before the line feed goes
  };
  for (const auto& c : cases) {
    // One-byte chunks split a carriage return from its line feed across reads; the result must not
    // depend on that.
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      Scope scope;
      BytesReader r(std::vector<uint8_t>(c.in.begin(), c.in.end()), chunk);
      std::vector<std::string> got;
      ReadLines(scope, r, c.max, [&](std::string_view l) { got.emplace_back(l); });
      EXPECT_EQ(got, c.want) << c.in << " chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace base
