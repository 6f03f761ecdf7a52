/*
 * Checks on Windows that a command reports a missing program, an exit status, its output and a
 * kill through its scope. Each block builds its own command, and output is read to the end before
 * Wait.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/process.h"

namespace base {
namespace {

std::string readAll(const Scope& scope, PipeReader& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(scope, buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(Command, Windows) {
  Scope scope;
  {
    Command cmd(scope, "C:\\nonexistent\\prog.exe", {});
    EXPECT_FALSE(cmd.Start());
  }
  {
    Command cmd(scope, "cmd.exe", {"/c", "exit 7"});
    ASSERT_TRUE(cmd.Start());
    EXPECT_EQ(fmt::format("{}", cmd.Wait()), "exit status 7");
  }
  {
    Command cmd(scope, "cmd.exe", {"/c", "echo hola"});
    auto out = cmd.StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_TRUE(cmd.Start());
    EXPECT_EQ(readAll(scope, *out), "hola\r\n");
    EXPECT_FALSE(cmd.Wait());
  }
  {
    // pause waits for a key on its standard input, which never comes.
    auto in = NewPipe();
    ASSERT_TRUE(in);
    Scope s = scope.Child();
    Command cmd(s, "cmd.exe", {"/c", "pause"});
    // The write end stays open in this block, so the child gets no end of input and can only end
    // by the kill.
    cmd.SetStdin(std::move(in->r));
    ASSERT_TRUE(cmd.Start());
    s.Cancel();
    EXPECT_TRUE(cmd.Wait());  // killed
  }
}

}  // namespace
}  // namespace base
