// Fetches one of the two train endpoints. Every answer is read as JSON whatever its content
// type (the train list comes with the server's default type); anything but a 2xx status, a
// body that is not JSON or a lost connection comes back as a failure the page can explain.
// An aborted request rejects, so that the caller can tell a newer load from a failure.

export async function getJson(path, signal) {
  let res;
  let text;
  try {
    res = await fetch(path, { signal, cache: 'no-store', headers: { Accept: 'application/json' } });
    text = await res.text();
  } catch (e) {
    if (signal && signal.aborted) throw e;
    return { ok: false, kind: 'network' };
  }
  if (!res.ok) return { ok: false, kind: 'status', status: res.status };
  try {
    return { ok: true, data: JSON.parse(text) };
  } catch {
    return { ok: false, kind: 'format', status: res.status };
  }
}

// What a failure means to a passenger, with the technical part kept to a details line.
// unknown lists the journey's codes that are not in the station list: a mistyped code is
// then the likeliest cause of a service that answers with an error.
export function failureText(result, unknown = []) {
  const details = result.status ? `Details: the server answered with status ${result.status}.` : '';
  if (result.kind === 'network') {
    return { text: 'Quorvane could not be reached. Check your connection, then try again.', details: '' };
  }
  if (result.kind === 'timeout') {
    return { text: 'The departure service did not answer in time. This is usually brief: try again in a moment.', details: '' };
  }
  if (unknown.length) {
    const codes = unknown.join(' and ');
    return {
      text: `There is no board for ${codes}. Check the station code: ${codes} ${unknown.length > 1 ? 'are not station codes' : 'is not a station code'} we know.`,
      details,
    };
  }
  if (result.kind === 'format') {
    return { text: 'The departure service sent an answer that could not be read. This is usually brief.', details };
  }
  if (result.status === 504) {
    return { text: 'The live departure service took too long to answer. This is usually brief.', details };
  }
  if (result.status === 502 || result.status === 503) {
    return { text: 'The live departure service is not answering properly. This is usually brief.', details };
  }
  return { text: 'Something went wrong on our side. Try again in a moment.', details };
}
