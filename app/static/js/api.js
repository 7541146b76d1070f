// HTTP calls to the tool. Every parameter travels in the query string, also on POST; answers are
// JSON. A failure of the HTTP layer (422, 500, no connection) becomes an ApiError whose message
// is fit to show to the user.

export class ApiError extends Error {}

function urlFor(path, params) {
  const query = Object.entries(params ?? {})
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`)
    .join('&');
  return query ? `${path}?${query}` : path;
}

async function request(method, path, params) {
  let response;
  try {
    response = await fetch(urlFor(path, params), {
      method,
      headers: { Accept: 'application/json' },
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(`${method} ${path}: the tool cannot be reached`);
  }
  if (!response.ok) {
    let detail = '';
    try {
      detail = (await response.text()).trim().slice(0, 200);
    } catch {
      // the status alone says enough
    }
    throw new ApiError(`${method} ${path} failed (HTTP ${response.status})${detail ? `: ${detail}` : ''}`);
  }
  try {
    return await response.json();
  } catch {
    throw new ApiError(`${method} ${path}: the answer is not JSON`);
  }
}

export const get = (path, params) => request('GET', path, params);
export const post = (path, params) => request('POST', path, params);
