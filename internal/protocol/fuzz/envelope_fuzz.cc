// Whatever the server or a data channel sends must read as an envelope, a
// payload and an input record, or fail, without crashing; what reads must
// write back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = protocol::ReadEnvelope(text)) {
    (void)protocol::WireText(*env);
    protocol::Registered reg;
    (void)protocol::Decode(*env, reg);
    protocol::Participants p;
    (void)protocol::Decode(*env, p);
    protocol::Signal sig;
    if (protocol::Decode(*env, sig)) {
      protocol::SessionDescription desc;
      (void)base::json::Unmarshal(sig.SDP.text, desc);
    }
  }
  protocol::Input in;
  (void)base::json::Unmarshal(text, in);
  return 0;
}
