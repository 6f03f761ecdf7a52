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
