#include "consent.h"

#include "base/format.h"
#include "base/log.h"

namespace cmd::agent {

bool autoConsent::Confirm(bool viewOnly, const std::string& techName) {
  base::Logf("consentimiento automático: {} puede {}", base::Quote(techName),
             viewOnly ? "ver" : "controlar");
  return true;
}

void autoConsent::SetStatus(const std::string& text) { base::Logf("[estado] {}", text); }

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes read as U+FFFD, one byte
// at a time.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    i++;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += len;
  return c;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Characters that lay text out rather than show something: line and
// paragraph breaks, tabs and every other control character, the
// bidirectional marks, embeddings, overrides and isolates, and the
// invisible joiners, separators and byte-order mark.
bool invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool space(char32_t c) {
  return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string displayName(std::string_view name) {
  std::string out;
  size_t chars = 0;
  bool pendingSpace = false;
  for (size_t i = 0; i < name.size();) {
    char32_t c = nextCodePoint(name, i);
    // A line break or tab separates words; other invisible characters join.
    if (c == '\t' || c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) c = ' ';
    if (c == 0xAB || c == 0xBB || invisible(c)) continue;
    if (space(c)) {
      pendingSpace = chars > 0;
      continue;
    }
    if (chars + (pendingSpace ? 1 : 0) >= kMaxNameChars) {
      out += "…";
      return out;
    }
    if (pendingSpace) {
      out += ' ';
      chars++;
      pendingSpace = false;
    }
    appendUTF8(out, c);
    chars++;
  }
  return out;
}

std::string waitingStatus(const std::string& code) {
  if (code.empty()) return "Conectado. Esperando a que un técnico se conecte…";
  return "Tu código de soporte:\n\n        " + code + "\n\nEsperando a que un técnico se conecte…";
}

std::string viewersLine(const participants& viewers) {
  std::string line;
  for (size_t i = 0; i < viewers.size(); i++) {
    if (i > 0) line += ", ";
    line += "«" + viewers[i].Name + "»";
  }
  line += viewers.size() == 1 ? " está viendo" : " están viendo";
  return line + " tu pantalla.";
}

std::string participantsStatus(const std::string& code,
                               const std::optional<protocol::ParticipantInfo>& controller,
                               const participants& viewers) {
  std::string prefix = code.empty() ? "" : "Código de soporte: " + code + "\n\n";
  if (controller) {
    std::string text = prefix + "«" + controller->Name + "» está controlando tu equipo.";
    if (!viewers.empty()) text += "\n" + viewersLine(viewers);
    return text + "\n\nPuedes quitar el control o terminar cuando quieras.";
  }
  if (!viewers.empty()) {
    return prefix + viewersLine(viewers) + "\n\nNadie controla tu equipo; solo están mirando.";
  }
  return waitingStatus(code);
}

void logParticipants(const std::optional<protocol::ParticipantInfo>& controller,
                     const participants& viewers) {
  std::string who = controller ? controller->Name : "nadie";
  if (viewers.empty()) {
    base::Logf("sesión: controla {}", who);
    return;
  }
  std::string names;
  for (size_t i = 0; i < viewers.size(); i++) names += (i ? ", " : "") + viewers[i].Name;
  base::Logf("sesión: controla {} · también viendo: {}", who, names);
}

}  // namespace cmd::agent
