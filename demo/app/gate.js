'use strict';
// The app's HTTP server and what it lets in. A local server is still a
// server: any page the browser shows may send requests to it, and any name
// may resolve to 127.0.0.1. So it listens on the loopback only, wants its
// random token on every request (from the printed address, then an HTTP-only
// same-site cookie), wants a Host that names the loopback (against DNS
// rebinding), refuses changes and WebSockets from any other Origin, answers
// no CORS, and caps every body.

const crypto = require('node:crypto');
const http = require('node:http');
const { WebSocketServer } = require('ws');

// Named for the port: cookies do not tell the loopback's ports apart, and two apps keep one each.
const cookieName = (port) => `quorvex-token-${port}`;
// A request's body: JSON settings, or a calibration or target file.
const BODY_LIMIT = 1 << 20;
// One frame from the page: a switch of the live view.
const FRAME_LIMIT = 64 * 1024;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Cross-Origin-Opener-Policy': 'same-origin',
};
// The app's own page: its scripts and styles from this server only, nothing
// inline, nothing from the network; the report's views in a frame of its own.
const PAGE_POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

function send(res, status, body, type = 'application/json; charset=utf-8', headers = {}) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { ...HEADERS, 'Content-Security-Policy': PAGE_POLICY, 'Content-Type': type, 'Content-Length': bytes.length, ...headers });
  res.end(bytes);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (declared > BODY_LIMIT) return reject(new HttpError(413, `the request's body is larger than ${BODY_LIMIT} bytes`));
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) {
        reject(new HttpError(413, `the request's body is larger than ${BODY_LIMIT} bytes`));
        req.destroy();
      } else parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function cookieToken(header, name) {
  for (const part of String(header || '').split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === name) return v.join('=');
  }
  return null;
}

// Starts the server on 127.0.0.1. `routes` maps "METHOD /path" to
// async (request) => {status?, type?, body, headers?}; a request gives
// {query, body (a Buffer), json()}. `onSocket(socket)` gets each WebSocket let in.
async function serve({ port = 0, routes, onSocket }) {
  const token = crypto.randomBytes(32).toString('base64url');
  const expected = Buffer.from(token);
  // Compared as bytes: a token of as many characters but more bytes is wrong, not an error.
  const tokenOk = (t) => {
    const given = Buffer.from(String(t));
    return given.length === expected.length && crypto.timingSafeEqual(given, expected);
  };
  let origins = new Set();
  let hosts = new Set();
  let cookie = null;
  // A request line that is no URL is refused, not thrown.
  const parse = (req) => {
    try {
      return new URL(req.url, 'http://127.0.0.1');
    } catch {
      return null;
    }
  };

  // What every request must pass; null when it may go on.
  function refusal(req, url, changing) {
    if (!hosts.has(String(req.headers.host || '').toLowerCase())) return [403, 'this server answers only to its loopback address (the Host header names another)'];
    const origin = req.headers.origin;
    if (changing && origin !== undefined && !origins.has(origin)) return [403, 'a request from another site is refused'];
    // The address printed carries the token; everything after, the cookie.
    const t = url.searchParams.get('token') ?? cookieToken(req.headers.cookie, cookie);
    if (t === null) return [401, 'the access token is missing: open the address the app printed'];
    if (!tokenOk(t)) return [401, 'the access token is wrong: open the address the app printed'];
    return null;
  }

  const server = http.createServer(async (req, res) => {
    const url = parse(req);
    if (!url) return send(res, 400, { error: 'the request names no path' });
    const changing = !['GET', 'HEAD'].includes(req.method);
    const refused = refusal(req, url, changing);
    if (refused) return send(res, refused[0], { error: refused[1] });
    // The token goes from the address into the cookie, and the address is
    // loaded again without it (out of the history and any Referer).
    if (req.method === 'GET' && url.searchParams.has('token')) {
      url.searchParams.delete('token');
      // One leading slash: '//host' would send the browser to another site.
      return send(res, 303, '', 'text/plain', {
        Location: `/${url.pathname.replace(/^\/+/, '')}${url.search}`,
        'Set-Cookie': `${cookie}=${token}; HttpOnly; SameSite=Strict; Path=/`,
      });
    }
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) return send(res, Object.keys(routes).some((r) => r.endsWith(` ${url.pathname}`)) ? 405 : 404, { error: `no ${req.method} ${url.pathname} here` });
    try {
      const body = changing ? await readBody(req) : Buffer.alloc(0);
      const json = () => {
        if (!/^application\/json\b/.test(req.headers['content-type'] || '')) throw new HttpError(415, 'the body must be application/json');
        try {
          return JSON.parse(body.toString('utf8'));
        } catch {
          throw new HttpError(400, 'the body is not JSON');
        }
      };
      const answer = await route({ query: url.searchParams, body, json, req });
      if (res.headersSent || res.destroyed) return;
      send(res, answer.status || 200, answer.body, answer.type, answer.headers);
    } catch (e) {
      if (res.headersSent || res.destroyed) return;
      const status = e.status || (e.name === 'AbortError' ? 409 : e instanceof TypeError || e instanceof RangeError ? 400 : 500);
      send(res, status, { error: e.message, aborted: e.name === 'AbortError' || undefined }, 'application/json; charset=utf-8', status === 413 ? { Connection: 'close' } : {});
    }
  });

  const sockets = new WebSocketServer({ noServer: true, maxPayload: FRAME_LIMIT });
  server.on('upgrade', (req, socket, head) => {
    const url = parse(req);
    const refused = !url ? [400] : url.pathname !== '/live' ? [404, 'no WebSocket here'] : refusal(req, url, true);
    if (refused) {
      socket.end(`HTTP/1.1 ${refused[0]} ${http.STATUS_CODES[refused[0]]}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    sockets.handleUpgrade(req, socket, head, (ws) => onSocket(ws));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const bound = server.address().port;
  cookie = cookieName(bound);
  hosts = new Set([`127.0.0.1:${bound}`, `localhost:${bound}`]);
  origins = new Set([`http://127.0.0.1:${bound}`, `http://localhost:${bound}`]);
  return {
    port: bound,
    token,
    cookie,
    url: `http://127.0.0.1:${bound}/?token=${token}`,
    sockets,
    close: () =>
      new Promise((resolve) => {
        for (const ws of sockets.clients) ws.terminate();
        sockets.close();
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

module.exports = { serve, HttpError, BODY_LIMIT };
