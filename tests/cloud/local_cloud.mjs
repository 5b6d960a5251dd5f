// A local identity provider (oidc-provider), a spaces service that checks
// the bearer token against it, and a "browser" that signs a user in at the
// provider over plain HTTP, for the cloud account's tests.
//
//   node local_cloud.mjs --client-id <32 characters> [--access-ttl <seconds>]
//
// Prints one JSON line {"provider","cloud","browser"} (base addresses) and
// runs until it is signalled.
//
// Spaces service:  GET /api/lists, GET /api/lists/<id>/api_key (bearer),
//                  /empty/... answers {} to any bearer, /slow/... never answers.
// Browser:         POST /login?user=<name>, body: the authorization address;
//                  answers {"callback": <the kestrune:// address>} or {"error"}.
import http from 'node:http';
import { parseArgs } from 'node:util';
import Provider from 'oidc-provider';

const { values: args } = parseArgs({
  options: { 'client-id': { type: 'string' }, 'access-ttl': { type: 'string', default: '60' } },
});
const clientId = args['client-id'];
if (!clientId) {
  console.error('usage: node local_cloud.mjs --client-id <id> [--access-ttl <seconds>]');
  process.exit(2);
}

export const spaces = [
  { id: 'team one/α?', name: 'Team One', endpoint: 'https://spaces.example.test/team-one' },
  { id: 'solo', name: 'Solo', endpoint: 'https://spaces.example.test/solo' },
];
const keys = new Map([
  ['team one/α?', 'key-team-one'],
  ['solo', 'key-solo'],
]);

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

const providerServer = http.createServer();
const providerPort = await listen(providerServer);
const issuer = `http://127.0.0.1:${providerPort}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['kestrune://auth-callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    },
  ],
  routes: { authorization: '/authorize', token: '/oauth/token', userinfo: '/userinfo' },
  pkce: { required: () => true },
  ttl: { AccessToken: Number(args['access-ttl']) },
  // No grace for an expired token, as the strictest providers.
  clockTolerance: 0,
  claims: { openid: ['sub'], email: ['email'], profile: ['picture'] },
  // offline_access counts only with prompt=consent; the program never asks
  // for that prompt, so the client's refresh grant decides.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  findAccount: async (ctx, sub) => ({
    accountId: sub,
    claims: async () => ({ sub, email: `${sub}@example.test`, picture: `https://pictures.example.test/${sub}.png` }),
  }),
  features: { devInteractions: { enabled: true } },
  cookies: { keys: ['local-test-cookie-key'] },
});
provider.on('server_error', (ctx, err) => console.error('provider error:', err));
providerServer.on('request', provider.callback());

async function bearerValid(req) {
  const auth = req.headers.authorization ?? '';
  if (!auth.startsWith('Bearer ')) return false;
  const token = await provider.AccessToken.find(auth.slice(7));
  return Boolean(token) && !token.isExpired;
}

const cloudServer = http.createServer(async (req, res) => {
  let path = new URL(req.url, 'http://x').pathname;
  if (path.startsWith('/slow/')) return; // holds the request until the client leaves
  let empty = false;
  if (path.startsWith('/empty/')) {
    empty = true;
    path = path.slice('/empty'.length);
  } else if (!(await bearerValid(req))) {
    return sendJson(res, 401, { error: 'invalid token' });
  }
  if (path === '/api/lists') return sendJson(res, 200, empty ? {} : { results: spaces });
  const parts = path.split('/');
  if (parts.length === 5 && parts[1] === 'api' && parts[2] === 'lists' && parts[4] === 'api_key') {
    const id = decodeURIComponent(parts[3]);
    if (keys.has(id)) return sendJson(res, 200, empty ? {} : { key: keys.get(id) });
  }
  return sendJson(res, 404, { error: 'not found' });
});
const cloudPort = await listen(cloudServer);

// A browser without JavaScript: follows redirects, keeps cookies, and
// submits the provider's login and consent forms.
async function signInAsBrowser(authUrl, user) {
  const jar = new Map();
  let url = authUrl;
  let method = 'GET';
  let body;
  for (let step = 0; step < 20; step++) {
    if (url.startsWith('kestrune:')) return url;
    const headers = { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') };
    if (body) headers['content-type'] = 'application/x-www-form-urlencoded';
    const res = await fetch(url, { method, body, headers, redirect: 'manual' });
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    const location = res.headers.get('location');
    if (location) {
      url = new URL(location, url).toString();
      method = 'GET';
      body = undefined;
      continue;
    }
    const html = await res.text();
    const prompt = /name="prompt" value="(\w+)"/.exec(html)?.[1];
    const action = /<form[^>]*action="([^"]+)"/.exec(html)?.[1];
    if (!prompt || !action) throw new Error(`no form on the page (status ${res.status})`);
    url = new URL(action.replaceAll('&amp;', '&'), url).toString();
    method = 'POST';
    body = new URLSearchParams(prompt === 'login' ? { prompt, login: user, password: 'any' } : { prompt }).toString();
  }
  throw new Error('too many steps');
}

const browserServer = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const where = new URL(req.url, 'http://x');
  if (req.method !== 'POST' || where.pathname !== '/login') return sendJson(res, 404, { error: 'not found' });
  try {
    const callback = await signInAsBrowser(Buffer.concat(chunks).toString(), where.searchParams.get('user') ?? 'alice');
    sendJson(res, 200, { callback });
  } catch (err) {
    sendJson(res, 200, { error: String(err.message ?? err) });
  }
});
const browserPort = await listen(browserServer);

process.stdout.write(
  JSON.stringify({
    provider: issuer,
    cloud: `http://127.0.0.1:${cloudPort}`,
    browser: `http://127.0.0.1:${browserPort}`,
  }) + '\n',
);
