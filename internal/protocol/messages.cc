/*
 * Writes an envelope as JSON text ended by a newline, and reads text back into one, passing parse
 * errors on.
 */
#include "protocol/messages.h"

namespace protocol {

base::Result<std::string> WireText(const Envelope& env) {
  auto text = base::json::Marshal(env);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

base::Result<Envelope> ReadEnvelope(std::string_view text) {
  Envelope env;
  if (auto st = base::json::Unmarshal(text, env); !st) return base::Fail(st.error());
  return env;
}

}  // namespace protocol
