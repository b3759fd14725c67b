// Fetches one of the two train endpoints. Every answer is read as JSON whatever its content
// type (the train list comes with the server's default type); anything but a 2xx status, a
// body that is not JSON or a lost connection comes back as a failure the page can explain.

export async function getJson(path, signal) {
  let res;
  try {
    res = await fetch(path, { signal, cache: 'no-store', headers: { Accept: 'application/json' } });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    return { ok: false, kind: 'network' };
  }
  let text = null;
  try {
    text = await res.text();
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    return { ok: false, kind: 'network' };
  }
  if (!res.ok) return { ok: false, kind: 'status', status: res.status };
  try {
    return { ok: true, data: JSON.parse(text) };
  } catch {
    return { ok: false, kind: 'format' };
  }
}

export function failureText(result) {
  if (result.kind === 'network') {
    return 'Quorvane could not be reached. Check your connection, then try again.';
  }
  if (result.kind === 'format') {
    return 'The departure service sent an answer that could not be read. This is usually brief.';
  }
  if (result.status === 504) {
    return 'The live departure service took too long to answer (504). This is usually brief.';
  }
  if (result.status === 502 || result.status === 503) {
    return `The live departure service is not answering properly (${result.status}). This is usually brief.`;
  }
  return `The server could not answer this request (error ${result.status}).`;
}
