'use strict';
// The app's server as a hostile page or a stranger's project would meet it:
// every request without the token, with a wrong one, with a Host that is
// not the loopback (DNS rebinding), from another Origin (on a change and on
// the WebSocket), with names that leave the project or follow a link, or
// with a body too large, is refused with its status, and nothing outside the
// project is read or written. No audio is touched.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const ROOT = path.resolve(__dirname, '..', '..');
const T = { timeout: 60000 };

// One raw request: any Host, any header, no client rules in the way.
function request(port, { method = 'GET', url = '/', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: url, headers, setHost: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(parts).toString('utf8') }));
    });
    req.on('error', (e) => (e.code === 'ECONNRESET' || e.code === 'EPIPE' ? resolve({ status: 'reset' }) : reject(e)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A WebSocket's answer: 'open', or the status it was refused with.
function upgrade(port, headers) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/live`, { headers, origin: headers.Origin });
    ws.on('open', () => {
      ws.close();
      resolve('open');
    });
    ws.on('unexpected-response', (_, res) => resolve(res.statusCode));
    ws.on('error', () => resolve('error'));
  });
}

describe('the app behind its gate', () => {
  let app;
  let dir;
  let outside;
  let port;
  let host;
  let cookie;
  const own = (extra = {}) => ({ Host: host, Cookie: cookie, ...extra });

  before(async () => {
    const qp = require(ROOT);
    const { startApp } = require('../../demo/app');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-app-project-'));
    outside = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-app-outside-'));
    // A stranger's project: a measurement folder, a calibration file and a
    // target that are links out of it.
    fs.writeFileSync(path.join(outside, 'secret.txt'), '1000 0\n');
    fs.mkdirSync(path.join(outside, 'm'));
    fs.writeFileSync(path.join(outside, 'm', 'measurement.json'), '{}');
    fs.symlinkSync(path.join(outside, 'm'), path.join(dir, 'measurement-9-1'));
    fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(dir, 'calibration.txt'));
    app = await startApp({ qp, dir });
    port = app.port;
    host = `127.0.0.1:${port}`;
    cookie = `${app.cookie}=${app.token}`;
  }, T);
  after(async () => {
    if (app) await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  });

  it('the printed address sets an HTTP-only same-site cookie and loads the page again without the token; the page carries its policy and no CORS', T, async () => {
    assert.ok(Buffer.from(app.token, 'base64url').length >= 16, 'at least 128 bits');
    assert.match(app.url, new RegExp(`^http://127\\.0\\.0\\.1:${port}/\\?token=`));
    const first = await request(port, { url: `/?token=${app.token}`, headers: { Host: host } });
    assert.equal(first.status, 303);
    assert.equal(first.headers.location, '/');
    assert.match(first.headers['set-cookie'][0], new RegExp(`^${app.cookie}=${app.token}; HttpOnly; SameSite=Strict; Path=/$`));
    const page = await request(port, { headers: own() });
    assert.equal(page.status, 200);
    assert.match(page.text, /<script src="\/app.js"><\/script>/);
    const policy = page.headers['content-security-policy'];
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'self';/);
    assert.doesNotMatch(policy, /unsafe|https?:/);
    const options = await request(port, { method: 'OPTIONS', url: '/api/state', headers: own({ Origin: 'http://evil.example', 'Access-Control-Request-Method': 'POST' }) });
    for (const r of [page, options]) assert.ok(!Object.keys(r.headers).some((h) => h.startsWith('access-control-')), 'no CORS header');
    assert.notEqual(options.status, 200);
  });

  it('refuses, with the status that says why: no token, a wrong one, a foreign Host, a foreign Origin on a change and on the WebSocket', T, async () => {
    const wrong = `${app.cookie}=${'A'.repeat(app.token.length)}`;
    const cases = [
      ['no token', { headers: { Host: host } }, 401],
      ['no token, on a change', { method: 'POST', url: '/api/settings', headers: { Host: host, 'Content-Type': 'application/json' }, body: '{"level":-20}' }, 401],
      ['a wrong token', { headers: { Host: host, Cookie: wrong } }, 401],
      ['a wrong token in the address', { url: '/?token=x', headers: { Host: host } }, 401],
      ['a rebound name', { headers: own({ Host: `evil.example:${port}` }) }, 403],
      ['another port', { headers: own({ Host: `127.0.0.1:${port + 1}` }) }, 403],
      ['no Host (refused by node itself)', { headers: { Cookie: cookie } }, 400],
      ['a foreign Origin on a change', { method: 'POST', url: '/api/settings', headers: own({ Origin: 'http://evil.example', 'Content-Type': 'application/json' }), body: '{"level":-20}' }, 403],
      ['the loopback on another port as Origin', { method: 'POST', url: '/api/abort', headers: own({ Origin: `http://127.0.0.1:${port + 1}`, 'Content-Type': 'application/json' }), body: '{}' }, 403],
      ['a form post (not JSON)', { method: 'POST', url: '/api/settings', headers: own({ 'Content-Type': 'text/plain' }), body: '{"level":-20}' }, 415],
    ];
    for (const [what, req, status] of cases) assert.equal((await request(port, req)).status, status, what);
    assert.equal(app.project.readJson('settings.json'), null, 'no refused change was made');
    // The same Origin may change things.
    assert.equal((await request(port, { method: 'POST', url: '/api/settings', headers: own({ Origin: `http://${host}`, 'Content-Type': 'application/json' }), body: '{"level":-20}' })).status, 200);

    const sockets = [
      ['no token', { Host: host, Origin: `http://${host}` }, 401],
      ['a foreign Origin', { Cookie: cookie, Origin: 'http://evil.example' }, 403],
      ['a rebound name', { Cookie: cookie, Host: `evil.example:${port}`, Origin: `http://evil.example:${port}` }, 403],
      ['its own', { Cookie: cookie, Origin: `http://${host}` }, 'open'],
    ];
    for (const [what, headers, status] of sockets) assert.equal(await upgrade(port, headers), status, `WebSocket: ${what}`);
  });

  it('reads and writes nothing outside the project: .., absolute paths and links in every name are refused', T, async () => {
    const before = fs.readFileSync(path.join(outside, 'secret.txt'), 'utf8');
    const names = ['../etc', '..', '/etc/passwd', 'measurement-1-1/../../x', '%2e%2e', 'measurement-9-1', 'a\\b'];
    for (const name of names) {
      const r = await request(port, { url: `/report?names=${encodeURIComponent(name)}`, headers: own() });
      assert.ok([400, 404].includes(r.status), `report of ${JSON.stringify(name)}: ${r.status}`);
      assert.doesNotMatch(r.text, /<html/);
    }
    // The link is no measurement of the project, and the calibration link is neither read nor written through.
    const state = JSON.parse((await request(port, { url: '/api/state', headers: own() })).text);
    assert.deepEqual(state.measurements, []);
    const upload = await request(port, { method: 'POST', url: '/api/file?kind=calibration', headers: own({ 'Content-Type': 'text/plain' }), body: '20 1\n20000 -1\n' });
    assert.equal(upload.status, 400);
    assert.match(upload.text, /calibration\.txt is a link: the app follows none/);
    for (const kind of ['../x', '/tmp/x', 'settings']) {
      assert.equal((await request(port, { method: 'POST', url: `/api/file?kind=${encodeURIComponent(kind)}`, headers: own({ 'Content-Type': 'text/plain' }), body: '20 0\n' })).status, 400, kind);
    }
    // The design reads the project's measurements: a link among them is refused before anything is read.
    const json = own({ 'Content-Type': 'application/json' });
    assert.equal((await request(port, { method: 'POST', url: '/api/settings', headers: json, body: '{"channels":[9]}' })).status, 200);
    const design = await request(port, { method: 'POST', url: '/api/design', headers: json, body: JSON.stringify({ target: 'flat' }) });
    assert.equal(design.status, 400);
    assert.match(design.text, /measurement-9-1 is a link: the app follows none/);
    assert.equal(fs.readFileSync(path.join(outside, 'secret.txt'), 'utf8'), before);
    assert.deepEqual(fs.readdirSync(outside).sort(), ['m', 'secret.txt']);
    assert.deepEqual(fs.readdirSync(path.join(outside, 'm')), ['measurement.json']);
  });

  it("a stranger's settings and design: a setting that fails its check is not taken, and no file they name leaves the project", T, async () => {
    const json = own({ 'Content-Type': 'application/json' });
    fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ channels: 'x', output: '<b>', level: 1e9, passes: 2 }));
    const state = JSON.parse((await request(port, { url: '/api/state', headers: own() })).text);
    assert.deepEqual([state.settings.channels, state.settings.output, state.settings.level, state.settings.passes], [[1, 2], undefined, -12, 2]);
    const target = path.join(outside, 'exported.conf');
    for (const file of ['../exported.conf', target, 'measurement-9-1']) {
      fs.writeFileSync(path.join(dir, 'design.json'), JSON.stringify({ designs: [{ channel: 1, sampleRate: 48000, file, setting: { delayMs: 0, gainDb: 0, inverted: false } }] }));
      const r = await request(port, { method: 'POST', url: '/api/export', headers: json, body: '{"engines":["brutefir"]}' });
      assert.equal(r.status, 400, `${file}: ${r.text}`);
    }
    assert.ok(!fs.existsSync(target));
    assert.ok(!fs.existsSync(path.join(dir, 'brutefir.conf')));
    fs.rmSync(path.join(dir, 'settings.json'));
    fs.rmSync(path.join(dir, 'design.json'));
  });

  it('a token of more bytes than characters, and a request line that is no URL, are refused, and the server goes on', T, async () => {
    const multibyte = encodeURIComponent('\u00ff' + 'a'.repeat(app.token.length - 1));
    assert.equal((await request(port, { url: `/?token=${multibyte}`, headers: { Host: host } })).status, 401);
    assert.equal(await upgrade(port, { Cookie: `${app.cookie}=${'\u00ff'.repeat(app.token.length)}`, Origin: `http://${host}` }), 401);
    const raw = await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port }, () => s.write(`GET http://[/ HTTP/1.1\r\nHost: ${host}\r\n\r\n`));
      let text = '';
      s.on('data', (d) => (text += d));
      s.on('close', () => resolve(text));
      s.on('error', () => resolve(text));
      setTimeout(() => s.destroy(), 2000);
    });
    assert.match(raw, /^HTTP\/1\.1 400/);
    // And the token's cookie is named for the port: another app on the loopback keeps its own.
    assert.equal(app.cookie, `quorvex-token-${port}`);
    assert.equal((await request(port, { url: '/api/state', headers: own() })).status, 200);
  });

  it("a stranger's project cannot make the app write or read through what it plants: a link at a temporary file's name, a link or a FIFO among the files read, a filter's path in a design", T, async () => {
    const qp = require(ROOT);
    const victim = path.join(outside, 'victim.txt');
    fs.writeFileSync(victim, 'untouched');
    fs.symlinkSync(victim, path.join(dir, `.settings.json.${process.pid}.tmp`));
    const json = own({ 'Content-Type': 'application/json' });
    assert.equal((await request(port, { method: 'POST', url: '/api/settings', headers: json, body: '{"level":-18}' })).status, 200);
    assert.equal(fs.readFileSync(victim, 'utf8'), 'untouched');
    assert.ok(!fs.lstatSync(path.join(dir, 'settings.json')).isSymbolicLink());
    // A measurement whose level map is a link out: the report refuses it, and shows nothing of it.
    const m = path.join(dir, 'measurement-1-1');
    fs.mkdirSync(m);
    qp.writeWav(path.join(m, 'ir.wav'), [Float64Array.from({ length: 4800 }, (_, i) => (i === 100 ? 1 : 0))], 48000, { format: 'float64' });
    fs.writeFileSync(path.join(m, 'measurement.json'), JSON.stringify({ version: 1, typedArrays: [], numbers: [], result: { sampleRate: 48000, latency: 100, warnings: [] } }));
    fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(m, 'wavelet.png'));
    const secret = Buffer.from(fs.readFileSync(path.join(outside, 'secret.txt'))).toString('base64');
    const report = await request(port, { url: '/report?names=measurement-1-1', headers: own() });
    assert.ok(report.status >= 400, `the report: ${report.status}`);
    assert.ok(!report.text.includes(secret));
    fs.rmSync(m, { recursive: true });
    // A FIFO where a file is read answers at once, refused, instead of holding the server.
    execFileSync('mkfifo', [path.join(dir, 'target.txt')]);
    const held = await Promise.race([request(port, { url: '/api/state', headers: own() }), new Promise((r) => setTimeout(() => r({ status: 'held' }), 3000))]);
    assert.equal(held.status, 200);
    assert.equal(JSON.parse(held.text).target, null);
    fs.rmSync(path.join(dir, 'target.txt'));
    // A design whose setting names another filter: the export names the project's own.
    qp.writeWav(path.join(dir, 'correction-1.wav'), [new Float64Array([1, 0, 0, 0])], 48000);
    fs.writeFileSync(path.join(dir, 'design.json'), JSON.stringify({ designs: [{ channel: 1, sampleRate: 48000, file: 'correction-1.wav', setting: { file: path.join(outside, 'secret.txt'), name: 'x', delayMs: 0, gainDb: 0, inverted: false } }] }));
    const exported = await request(port, { method: 'POST', url: '/api/export', headers: json, body: '{"engines":["equalizerapo"]}' });
    assert.equal(exported.status, 200, exported.text);
    const conf = fs.readFileSync(path.join(dir, 'equalizerapo.txt'), 'utf8');
    assert.ok(conf.includes(path.join(fs.realpathSync(dir), 'correction-1.wav')) && !conf.includes(outside), conf);
    for (const f of ['design.json', 'correction-1.wav', 'equalizerapo.txt', 'settings.json', `.settings.json.${process.pid}.tmp`]) fs.rmSync(path.join(dir, f), { force: true });
  });

  it('caps every body: a declared or a streamed body over 1 MB is refused with 413, and the server goes on', T, async () => {
    const big = 'x'.repeat((1 << 20) + 1);
    const declared = await request(port, { method: 'POST', url: '/api/file?kind=target', headers: own({ 'Content-Type': 'text/plain', 'Content-Length': String(big.length) }), body: big });
    assert.ok([413, 'reset'].includes(declared.status), `declared: ${declared.status}`);
    const streamed = await request(port, { method: 'POST', url: '/api/settings', headers: own({ 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' }), body: big });
    assert.ok([413, 'reset'].includes(streamed.status), `streamed: ${streamed.status}`);
    assert.ok(!fs.existsSync(path.join(dir, 'target.txt')));
    assert.equal((await request(port, { url: '/api/state', headers: own() })).status, 200);
    // A WebSocket frame over its cap closes that socket alone.
    const ws = new WebSocket(`ws://127.0.0.1:${port}/live`, { headers: { Cookie: cookie } });
    await new Promise((resolve) => ws.on('open', resolve));
    const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    ws.send('x'.repeat(70000));
    assert.equal(await closed, 1009);
  });

  it('listens on the loopback only', T, async (t) => {
    assert.equal(app.sockets.options.noServer, true);
    const others = Object.values(os.networkInterfaces())
      .flat()
      .filter((a) => a && !a.internal && a.family === 'IPv4')
      .map((a) => a.address);
    if (others.length === 0) t.diagnostic('this machine has no other address to try');
    for (const address of others) {
      const outcome = await new Promise((resolve) => {
        const s = net.connect({ host: address, port }, () => {
          s.destroy();
          resolve('connected');
        });
        s.on('error', (e) => resolve(e.code));
      });
      assert.equal(outcome, 'ECONNREFUSED', `from ${address}`);
    }
    // And not on the IPv6 loopback either, where another program may listen.
    const v6 = await new Promise((resolve) => {
      const s = net.connect({ host: '::1', port }, () => {
        s.destroy();
        resolve('connected');
      });
      s.on('error', (e) => resolve(e.code));
    });
    assert.notEqual(v6, 'connected');
  });
});
