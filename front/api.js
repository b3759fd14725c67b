// The train endpoints. Every answer is read as JSON whatever its content type (the train list
// comes with the server's default type); a non-2xx status, a body that is not JSON or a lost
// connection comes back as a failure the page can explain. An aborted request rejects.
export async function getJson(path, signal) {
  let res;
  let text;
  try {
    res = await fetch(path, { signal, cache: 'no-store', headers: { Accept: 'application/json' } });
    text = await res.text();
  } catch (e) {
    if (signal?.aborted) throw e;
    return { ok: false, kind: 'network' };
  }
  if (!res.ok) return { ok: false, kind: 'status', status: res.status };
  try {
    return { ok: true, data: JSON.parse(text) };
  } catch {
    return { ok: false, kind: 'format', status: res.status };
  }
}

// A failure in a passenger's words, for the cause the page can see: no connection, no answer
// in time, or the departure service failing behind the server; the status code is kept to the
// details line. unknown holds the journey's codes that are not in the station list: a mistyped
// code is then the likeliest reason for an error from the service.
export function failureText({ kind, status }, unknown = []) {
  if (kind === 'network') return { text: 'Quorvane could not be reached. Check your connection, then try again.', details: '' };
  if (kind === 'timeout') return { text: 'The departure service is slow: no answer came within 20 seconds. Try again in a moment.', details: '' };
  // The status tells something only when it is the failure: an unreadable 200 is no detail.
  const details = kind === 'status' && status ? `Details: the server answered with status ${status}.` : '';
  const codes = unknown.join(' and ');
  const plural = unknown.length > 1;
  const text = codes
    ? `There is no board for ${codes}. Check the station code${plural ? 's' : ''}: ${codes} ${plural ? 'are not station codes' : 'is not a station code'} we know.`
    : kind === 'format'
      ? 'The departure service sent an answer that could not be read.'
      : status === 504
        ? 'The departure service did not answer Quorvane in time.'
        : status === 502 || status === 503
          ? 'The departure service failed to give Quorvane this board.'
          : 'Something went wrong on our side. Try again in a moment.';
  return { text, details };
}

// The same causes in a few words, for the mark on a board that could not be updated.
export function failureCause({ kind, status }) {
  if (kind === 'network') return 'no connection';
  if (kind === 'timeout') return 'no answer in time';
  if (kind === 'format') return 'an unreadable answer';
  return status >= 502 && status <= 504 ? 'the departure service failed' : `status ${status}`;
}
