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

const BRIEF = 'This is usually brief.';

// A failure in a passenger's words, the status code kept to the details line. unknown holds
// the journey's codes that are not in the station list: a mistyped code is then the likeliest
// reason for an error from the service.
export function failureText({ kind, status }, unknown = []) {
  if (kind === 'network') return { text: 'Quorvane could not be reached. Check your connection, then try again.', details: '' };
  if (kind === 'timeout') return { text: `The departure service did not answer in time. ${BRIEF}`, details: '' };
  const details = status ? `Details: the server answered with status ${status}.` : '';
  const codes = unknown.join(' and ');
  const plural = unknown.length > 1;
  const text = codes
    ? `There is no board for ${codes}. Check the station code${plural ? 's' : ''}: ${codes} ${plural ? 'are not station codes' : 'is not a station code'} we know.`
    : kind === 'format'
      ? `The departure service sent an answer that could not be read. ${BRIEF}`
      : status === 504
        ? `The live departure service took too long to answer. ${BRIEF}`
        : status === 502 || status === 503
          ? `The live departure service is not answering properly. ${BRIEF}`
          : 'Something went wrong on our side. Try again in a moment.';
  return { text, details };
}
