/*
 * Turns the command line into plain values, with the build-time strings serving as defaults for
 * the server, audio and log flags. Values come back only when parsing and the consent check both
 * succeed; otherwise the caller gets an exit status and the text is already printed. The video and
 * input words pass through unchecked.
 */
#include "options.h"

#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/format.h"

namespace cmd::agent {

BuildSettings shippedSettings() {
  // Filled by position: all three fields are strings, so a swapped pair would still compile.
  return BuildSettings{SOPORTE_DEFAULT_SERVER, SOPORTE_DEFAULT_AUDIO, SOPORTE_DEFAULT_LOG};
}

ParsedFlags parseFlags(const std::string& program, const std::vector<std::string>& args,
                       const BuildSettings& settings, std::ostream& out, std::ostream& err) {
  FlagValues v;
  base::FlagSet fs(program);
  fs.String(&v.server, "server",
            settings.defaultServer.empty() ? "ws://localhost:8080" : settings.defaultServer,
            "URL del servidor (ws:// o wss://)");
  fs.String(&v.name, "name", "", "nombre del equipo (por defecto: el hostname)");
  fs.Int(&v.fps, "fps", 30, "fotogramas por segundo");
  fs.String(&v.ffmpeg, "ffmpeg", "", "ruta a ffmpeg.exe (vacío = buscar en el PATH)");
  fs.Int(&v.maxwidth, "maxwidth", 1920, "anchura máxima del vídeo en px (0 = sin límite)");
  // Kept in kbit/s here, whereas Options holds bits per second: 2500 typed corresponds to 2500000
  // there.
  fs.Int(&v.bitrate, "bitrate", 0,
         "bitrate del vídeo en kbps con -video windows (0 = automático: ~2500 a 1080p)");
  fs.String(&v.video, "video", "windows",
            "backend de vídeo: windows=codificador de Windows (sin ffmpeg), ffmpeg=ffmpeg");
  fs.String(&v.input, "input", "on", "control recibido: on=inyecta, log=solo registra, off=ignora");
  // Any build value other than "off", an empty one included, turns audio on by default.
  fs.Bool(&v.audio, "audio", settings.defaultAudio != "off",
          "capturar y enviar el audio del sistema (necesita ffmpeg)");
  fs.String(&v.accept, "accept", "ask",
            "consentimiento del cliente: ask=pregunta (ventana), auto=acepta sin preguntar");
  fs.String(&v.log, "log", settings.defaultLog,
            "fichero de registro; vacío = consola, \"auto\" = fichero temporal");
  fs.Bool(&v.insecure, "insecure", false,
          "no verificar el certificado TLS (solo pruebas con autofirmado)");

  auto parsed = fs.Parse(args);
  switch (parsed.outcome) {
    case base::FlagSet::Outcome::Help:
      out << fs.Usage();
      return {std::nullopt, 0};
    case base::FlagSet::Outcome::Error:
      err << parsed.error << "\n" << fs.Usage();
      return {std::nullopt, 2};
    case base::FlagSet::Outcome::Ok:
      break;
  }
  // Letting everyone in is never what a typo meant: only the exact word
  // selects it.
  if (v.accept != "ask" && v.accept != "auto") {
    // The comparison is case-sensitive, so "Auto" or an empty value ends here with status 2.
    err << fmt::format("invalid value {} for flag -accept: debe ser ask o auto",
                       base::Quote(v.accept))
        << "\n"
        << fs.Usage();
    return {std::nullopt, 2};
  }
  return {v, 0};
}

}  // namespace cmd::agent
