// A receiving peer connection's figures, as the benchmark and the tests'
// receiver record them: the connection's state, the video's counters, the
// sound's packets. Shared by the benchmark's probe in the technician's page
// and by the tests' own receiver page.
window.receiverStats = async (pc) => {
  const out = {state: pc ? pc.connectionState : 'none', video: null, audio: null};
  if (!pc) return out;
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.video = {packets: s.packetsReceived, frames: s.framesDecoded || 0,
                   keyFrames: s.keyFramesDecoded || 0, width: s.frameWidth || 0,
                   height: s.frameHeight || 0, plis: s.pliCount || 0, nacks: s.nackCount || 0,
                   lost: s.packetsLost || 0, dropped: s.framesDropped || 0,
                   freezes: s.freezeCount || 0, bytes: s.bytesReceived || 0,
                   jitterBufferDelay: s.jitterBufferDelay || 0,
                   jitterBufferEmitted: s.jitterBufferEmittedCount || 0,
                   decodeTime: s.totalDecodeTime || 0, timestamp: s.timestamp};
    }
    if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audio = {packets: s.packetsReceived || 0};
  });
  return out;
};
