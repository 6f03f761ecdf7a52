#include <gtest/gtest.h>

#include <sstream>

#include "agent.h"
#include "options.h"
#include "platform.h"

namespace cmd::agent {
namespace {

const BuildSettings shipped{"wss://soporte.example.net", "off", "auto"};

FlagValues parseOK(const std::vector<std::string>& args, const BuildSettings& b = shipped) {
  std::ostringstream out, err;
  auto p = parseFlags("agent", args, b, out, err);
  EXPECT_TRUE(p.values.has_value()) << err.str();
  return p.values.value_or(FlagValues{});
}

TEST(Options, DefaultsFollowTheBuildSettings) {
  FlagValues v = parseOK({});
  EXPECT_EQ(v.server, "wss://soporte.example.net");
  EXPECT_EQ(v.fps, 30);
  EXPECT_EQ(v.maxwidth, 1920);
  EXPECT_EQ(v.video, "windows");
  EXPECT_EQ(v.input, "on");
  EXPECT_EQ(v.accept, "ask");
  EXPECT_EQ(v.log, "auto");
  EXPECT_FALSE(v.audio);
  EXPECT_FALSE(v.insecure);

  EXPECT_EQ(parseOK({}, {"", "off", ""}).server, "ws://localhost:8080");
  EXPECT_EQ(parseOK({}, {"", "off", ""}).log, "");

  struct AudioCase {
    std::string defaultAudio;
    std::vector<std::string> args;
    bool want;
  };
  const AudioCase audio[] = {
      {"off", {}, false},
      {"off", {"-audio"}, true},
      {"off", {"-audio=true"}, true},
      {"on", {}, true},
      {"", {}, true},
      {"OFF", {}, true},
      {"on", {"-audio=false"}, false},
      {"on", {"--audio=0"}, false},
  };
  for (const auto& c : audio) {
    EXPECT_EQ(parseOK(c.args, {"", c.defaultAudio, "auto"}).audio, c.want)
        << c.defaultAudio << " " << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(Options, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help", "-nope"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of agent:\n"},
      {{"-fps", "treinta"}, 2, "invalid value \"treinta\" for flag -fps: parse error\n"},
      {{"-insecure=si"}, 2, "invalid boolean value \"si\" for -insecure: parse error\n"},
      {{"-server"}, 2, "flag needs an argument: -server\n"},
      // Only the exact words choose how consent is given: a typo must not
      // let everyone in.
      {{"-accept", "ASK"}, 2, "invalid value \"ASK\" for flag -accept: debe ser ask o auto\n"},
      {{"-accept", "Ask"}, 2, "invalid value \"Ask\" for flag -accept: debe ser ask o auto\n"},
      {{"-accept", "no"}, 2, "invalid value \"no\" for flag -accept: debe ser ask o auto\n"},
      {{"-accept="}, 2, "invalid value \"\" for flag -accept: debe ser ask o auto\n"},
      {{"-accept", "auto "}, 2, "invalid value \"auto \" for flag -accept: debe ser ask o auto\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto p = parseFlags("agent", c.args, shipped, out, err);
    EXPECT_FALSE(p.values.has_value());
    EXPECT_EQ(p.exitStatus, c.status) << c.args[0];
    if (c.status == 0) {
      EXPECT_EQ(out.str().rfind("Usage of agent:\n", 0), 0u);
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(err.str().rfind(c.errStart, 0), 0u) << err.str();
      EXPECT_NE(err.str().find("  -server string\n    \tURL del servidor (ws:// o wss://) (default "
                               "\"wss://soporte.example.net\")\n"),
                std::string::npos);
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(Options, HelpListsEveryOptionWithItsText) {
  std::ostringstream out, err;
  parseFlags("agent", {"-h"}, shipped, out, err);
  const char* expected =
      "Usage of agent:\n"
      "  -accept string\n"
      "    \tconsentimiento del cliente: ask=pregunta (ventana), auto=acepta sin preguntar "
      "(default \"ask\")\n"
      "  -audio\n"
      "    \tcapturar y enviar el audio del sistema (necesita ffmpeg)\n"
      "  -bitrate int\n"
      "    \tbitrate del vídeo en kbps con -video windows (0 = automático: ~2500 a 1080p)\n"
      "  -ffmpeg string\n"
      "    \truta a ffmpeg.exe (vacío = buscar en el PATH)\n"
      "  -fps int\n"
      "    \tfotogramas por segundo (default 30)\n"
      "  -input string\n"
      "    \tcontrol recibido: on=inyecta, log=solo registra, off=ignora (default \"on\")\n"
      "  -insecure\n"
      "    \tno verificar el certificado TLS (solo pruebas con autofirmado)\n"
      "  -log string\n"
      "    \tfichero de registro; vacío = consola, \"auto\" = fichero temporal (default "
      "\"auto\")\n"
      "  -maxwidth int\n"
      "    \tanchura máxima del vídeo en px (0 = sin límite) (default 1920)\n"
      "  -name string\n"
      "    \tnombre del equipo (por defecto: el hostname)\n"
      "  -server string\n"
      "    \tURL del servidor (ws:// o wss://) (default \"wss://soporte.example.net\")\n"
      "  -video string\n"
      "    \tbackend de vídeo: windows=codificador de Windows (sin ffmpeg), ffmpeg=ffmpeg "
      "(default \"windows\")\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(Options, RecordFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int64_t bitrate;
  };
  const Case cases[] = {
      {{"-bitrate", "2500"}, 2500000},
      {{"-bitrate", "0"}, 0},
      {{"-bitrate", "-1"}, -1000},
      {{"-bitrate", "9223372036854775807"}, 9223372036854775000},
  };
  for (const auto& c : cases) EXPECT_EQ(makeOptions(parseOK(c.args)).bitrate, c.bitrate);

  Options o = makeOptions(parseOK({"-name", "", "-fps", "-5", "-video", "FFMPEG", "-ffmpeg",
                                   "/no/such/ffmpeg", "-accept", "auto", "-insecure"}));
  auto host = hostName();
  EXPECT_EQ(o.hostname, host ? *host : "desconocido");  // empty name: the host name
  EXPECT_EQ(o.fps, -5);                                 // passed on unchanged
  EXPECT_EQ(o.video, "FFMPEG");                         // compared later, exactly
  EXPECT_EQ(o.ffmpeg, "/no/such/ffmpeg");
  EXPECT_EQ(o.accept, "auto");
  EXPECT_TRUE(o.insecure);
  EXPECT_EQ(makeOptions(parseOK({"-name", "Recepción"})).hostname, "Recepción");
}

TEST(Options, FFmpegBesideTheExecutableOrThePath) {
  EXPECT_EQ(resolveFFmpeg("C:/x/ffmpeg.exe"), "C:/x/ffmpeg.exe");
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  std::string beside = joinPath(dirName(*exe), kFFmpegFile);
  EXPECT_EQ(resolveFFmpeg(""), pathExists(beside) ? beside : "");
}

}  // namespace
}  // namespace cmd::agent
