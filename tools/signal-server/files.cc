#include "files.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace signalserver {

wsock::HttpResponse ServeFile(const std::string& root, const std::string& target) {
  namespace fs = std::filesystem;
  wsock::HttpResponse r;
  // A path from the root, nothing else ("index.html" would be read as
  // root + "index.html", beside the folder rather than in it).
  if (target.empty() || target[0] != '/') return r;
  auto decoded = wsock::PercentDecoded(target.substr(0, target.find_first_of("?#")));
  if (!decoded) return r;
  std::string path = *decoded == "/" ? "/index.html" : *decoded;
  // Plain names: no "." or ".." steps, no hidden files, no Windows
  // separators, no NUL.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos ||
      path.find("/.") != std::string::npos) {
    return r;
  }
  // And what the name resolves to, links followed, must be in the folder.
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return r;
  fs::path file = fs::canonical(base / fs::path(path).relative_path(), ec);
  if (ec) return r;
  const std::string& b = base.native();
  const std::string& f = file.native();
  bool inside =
      b == "/" ? f.size() > 1
               : f.size() > b.size() + 1 && f.compare(0, b.size(), b) == 0 && f[b.size()] == '/';
  if (!inside || !fs::is_regular_file(file, ec)) return r;
  // A link may lead to a hidden file or into a hidden folder (".git")
  // under a plain name: the steps of where it lands count, not only those
  // asked for.
  for (const auto& step : file.lexically_relative(base)) {
    if (step.native().starts_with('.')) return r;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return r;
  std::stringstream ss;
  ss << in.rdbuf();
  r.status = 200;
  r.body = ss.str();
  auto ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  static const std::map<std::string, std::string> types = {{"html", "text/html; charset=utf-8"},
                                                           {"js", "text/javascript; charset=utf-8"},
                                                           {"css", "text/css; charset=utf-8"},
                                                           {"json", "application/json"},
                                                           {"png", "image/png"},
                                                           {"svg", "image/svg+xml"}};
  auto it = types.find(ext);
  r.contentType = it == types.end() ? "application/octet-stream" : it->second;
  r.headers["Cache-Control"] = "no-store";
  return r;
}

}  // namespace signalserver
