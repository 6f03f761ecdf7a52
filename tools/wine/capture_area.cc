// The ffmpeg video source of agent.exe on one rectangle of the desktop, for
// the checks under Wine: the agent's own capture (its ffmpeg command line,
// launcher and Annex B reader) with ffmpeg.exe's GDI grabber on an area the
// desktop's monitors would not give, writing the access units it gets to a
// file for the Linux side to decode.
//
//   capture-area <ffmpeg.exe> <x> <y> <width> <height> <pictures> <out.h264>
//
// ffmpeg's messages go to standard error as the agent logs them; one JSON
// record on standard output: the pictures taken and how the capture ended
// ("error": null when ffmpeg was still running).
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>
#include "base/log.h"
#include "capture/ffmpeg.h"

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "uso: capture-area <ffmpeg.exe> <x> <y> <ancho> <alto> <imágenes> <salida>\n");
    return 2;
  }
  base::LogToStderr();
  agent::capture::Options opt;
  opt.FFmpeg = argv[1];
  opt.FPS = 10;
  opt.Area = agent::screen::Rect{std::atoll(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]),
                                 std::atoll(argv[5])};
  const int want = std::atoi(argv[6]);
  std::ofstream out(argv[7], std::ios::binary);

  base::Scope scope;
  auto cap = agent::capture::Start(scope, opt);
  if (!cap) {
    std::printf("{\"pictures\":0,\"start\":%s}\n",
                nlohmann::json(cap.error().Message()).dump().c_str());
    return 1;
  }
  int got = 0;
  while (got < want) {
    auto f = cap->Frames().Take(scope);
    if (!f) break;
    out.write(reinterpret_cast<const char*>(f->data()), std::streamsize(f->size()));
    got++;
  }
  std::string ended = "null";
  if (got < want) {  // the capture ended by itself
    auto e = cap->Errors().Take(scope);
    ended = nlohmann::json(e && *e ? (*e)->Message() : "<nil>").dump();
  }
  scope.Cancel();
  std::printf("{\"pictures\":%d,\"error\":%s}\n", got, ended.c_str());
  return 0;
}
