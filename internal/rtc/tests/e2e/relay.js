// For technician.html's test technician behind a TURN relay: its peer
// connections take the ICE servers and transport policy given to useRelay(),
// and route() tells which way the call went. Loaded before technician.js.
let relayConfig = {};
const NativePeerConnection = RTCPeerConnection;
window.RTCPeerConnection = class extends NativePeerConnection {
  constructor(config = {}) {
    super({...config, ...relayConfig});
  }
};

function useRelay(config) {
  relayConfig = config;
  return true;
}

// The selected candidate pair: each end's candidate type, and for a relayed
// local candidate the transport to the relay ("udp", "tcp" or "tls").
async function route() {
  if (!pc) return null;
  const all = new Map();
  (await pc.getStats()).forEach((s) => all.set(s.id, s));
  for (const s of all.values()) {
    if (s.type !== 'transport' || !s.selectedCandidatePairId) continue;
    const pair = all.get(s.selectedCandidatePairId);
    const local = all.get(pair.localCandidateId), remote = all.get(pair.remoteCandidateId);
    return {local: {type: local.candidateType, relayProtocol: local.relayProtocol || null,
                    address: local.address, port: local.port},
            remote: {type: remote.candidateType, address: remote.address, port: remote.port}};
  }
  return null;
}
