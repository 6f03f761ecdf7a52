// A program's sign for tools (SOPORTE_EVENTS=-) in a line of its output: a
// JSON object with "event", at the start of the line or after a prompt that
// left the line open. Log lines are for people and may be reworded.
export function signOf(line) {
  const at = line.indexOf('{"');
  if (at < 0) return null;
  try {
    const sign = JSON.parse(line.slice(at));
    return sign && typeof sign.event === 'string' ? sign : null;
  } catch {
    return null;
  }
}
