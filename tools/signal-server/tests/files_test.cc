// The technician page's files, and nothing beside them; and the names that
// reach the user's screen.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "files.h"
#include "names.h"
#include "raw_client.h"

namespace signalserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A page folder "page" with a sibling "page_old" and a secret above both.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pagina-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    write(dir_ / "page/index.html", "inicio");
    write(dir_ / "page/app.js", "js");
    write(dir_ / "page/a b.css", "css");
    write(dir_ / "page/sub/x.js", "sub");
    write(dir_ / "page/.hidden", "oculto");
    write(dir_ / "page_old/secret.txt", "secreto");
    write(dir_ / "secret.txt", "secreto");
    fs::create_symlink("../secret.txt", dir_ / "page/out.txt");
    fs::create_symlink(dir_ / "page_old", dir_ / "page/old");
    fs::create_symlink("app.js", dir_ / "page/alias.js");
    // Hidden things inside the folder, reached through links of plain name.
    write(dir_ / "page/.git/config", "secreto");
    fs::create_symlink(".hidden", dir_ / "page/visible.txt");
    fs::create_symlink(".git/config", dir_ / "page/config.txt");
    fs::create_symlink(".git", dir_ / "page/git");
    fs::create_symlink("../.git", dir_ / "page/sub/up");
    root_ = (dir_ / "page").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string root_;
};

TEST_F(Files, OnlyFilesInTheFolder) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "inicio"},
      {"/index.html?x=1#y", 200, "inicio"},
      {"/sub/x.js", 200, "sub"},
      {"/a%20b.css", 200, "css"},
      {"/alias.js", 200, "js"},  // a link that stays inside
      {"//app.js", 200, "js"},
      // Not a path from the root: read as root + target it would land beside
      // the folder.
      {"_old/secret.txt", 404, ""},
      {"index.html", 404, ""},
      {"http://h/index.html", 404, ""},
      {"", 404, ""},
      // Climbing out, plainly or encoded, with either separator.
      {"/../secret.txt", 404, ""},
      {"/sub/../../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/%2E%2E%2Fsecret.txt", 404, ""},
      {"/sub/..%2f..%2fsecret.txt", 404, ""},
      {"/..\\secret.txt", 404, ""},
      {"/%5c..%5csecret.txt", 404, ""},
      {"/%", 404, ""},
      {"/index.html%00.js", 404, ""},
      // Absolute paths stay under the root.
      {"/" + (dir_ / "secret.txt").string(), 404, ""},
      // Links that point out.
      {"/out.txt", 404, ""},
      {"/old/secret.txt", 404, ""},
      // Folders and hidden files.
      {"/sub", 404, ""},
      {"/.hidden", 404, ""},
      {"/.git/config", 404, ""},
      // Links of plain name to hidden files and folders inside.
      {"/visible.txt", 404, ""},
      {"/config.txt", 404, ""},
      {"/git/config", 404, ""},
      {"/sub/up/config", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = ServeFile(root_, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  EXPECT_EQ(ServeFile(root_, "/app.js").contentType, "text/javascript; charset=utf-8");
  // Only the steps below the root count: a page folder may itself sit in a
  // hidden one.
  write(dir_ / ".cache/page/app.js", "js");
  EXPECT_EQ(ServeFile((dir_ / ".cache/page").string(), "/app.js").status, 200);
  // A root given with a trailing separator, or as ".".
  EXPECT_EQ(ServeFile(root_ + "/", "/app.js").status, 200);
  auto cwd = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(ServeFile(".", "/app.js").status, 200);
  EXPECT_EQ(ServeFile(".", "/../secret.txt").status, 404);
  fs::current_path(cwd);
}

// The same through the server: a bare target never reaches the files.
TEST_F(Files, ThroughTheServer) {
  wsock::Server::Options o;
  std::string root = root_;
  o.http = [root](const wsock::HttpRequest& r) { return ServeFile(root, r.target); };
  auto srv = wsock::Server::Listen(o);
  ASSERT_TRUE(srv.has_value());
  for (std::string target : {"_old/secret.txt", "/%2e%2e/secret.txt", "/out.txt"}) {
    wsock::testing::RawClient c;
    ASSERT_TRUE(c.Connect((*srv)->Port()));
    ASSERT_TRUE(c.SendBytes("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = c.ReadUntilClosed(10s);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->find("secreto"), std::string::npos) << target << "\n" << *resp;
  }
  (*srv)->Stop();
}

TEST(CleanName, WhatTheUserSees) {
  std::string long_(100, 'x');
  std::string accents;
  for (int i = 0; i < 70; i++) accents += "é";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ana", "Ana"},
      {"  Ana \n García\t", "Ana García"},
      {"Ana\r\nEva\u2028Luis\u0085Sol", "Ana Eva Luis Sol"},
      {"Ana\u202egnp.exe", "Anagnp.exe"},            // right-to-left override
      {"\u2067Ana\u2069\u200e\u200f\u061c", "Ana"},  // isolates and marks
      {"A\u200bn\u200c\u200da\u2060\ufeff", "Ana"},  // zero width
      // Whatever else draws nothing: combining grapheme joiner, soft
      // hyphen, variation selectors, tags, Hangul fillers, Mongolian and
      // Khmer ones, an unassigned one of that range.
      {"Ana\u034f", "Ana"},
      {"A\u00adna\u180b\u17b4", "Ana"},
      {"An\ufe0fa\U000e0100", "Ana"},
      {"Ana\U000e0041\U000e007f", "Ana"},
      {"\u115f\u3164Ana\uffa0\u1160", "Ana"},
      {"Ana\U000e0fff", "Ana"},
      {"\u034f \u00ad", ""},
      {"«Ana» quiere", "Ana quiere"},            // the agent's own quotes
      {"Ana\x01\x1b[31m\x7f\u0090", "Ana[31m"},  // control characters
      {"\xff\xfe", "\ufffd\ufffd"},              // not UTF-8
      {"\n\u200b\u202e", ""},
      {long_, std::string(64, 'x')},
      {accents, accents.substr(0, 64 * 2)},                 // characters, not bytes
      {std::string(63, 'x') + " y", std::string(63, 'x')},  // no space at the end
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in, 64), c.out) << base::Quote(c.in);
}

}  // namespace
}  // namespace signalserver
