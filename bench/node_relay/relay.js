// The relay protocol in plain Node on the `ws` library, as a yardstick for `zorvel serve` in
// relay_load_bench: rooms of one host and up to 16 viewers, sdp and ice carried between them.
//   node relay.js [port]   (0 or nothing: any free port on 127.0.0.1)
'use strict';
const crypto = require('crypto');
const http = require('http');
const { WebSocketServer } = require('ws');

const ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const rooms = new Map();

function draw(n) {
  const bytes = crypto.randomBytes(n);
  let out = '';
  for (const b of bytes) out += ALPHABET[b & 31];
  return out;
}
const send = (ws, message) => ws.send(JSON.stringify(message));

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ server, path: '/ws', maxPayload: 65536 });
wss.on('connection', (ws) => {
  let role = null;
  let count = 0;
  let windowStart = Date.now();
  ws.on('message', (data, binary) => {
    if (binary) return;
    const now = Date.now();
    if (now - windowStart >= 10000) { windowStart = now; count = 0; } else if (count >= 256) { ws.terminate(); return; }
    count++;
    let m;
    try { m = JSON.parse(data); } catch (e) { send(ws, { type: 'error', message: 'bad message: ' + e.message }); return; }
    if (m.type === 'host' && !role) {
      let code;
      do { code = draw(3) + '-' + draw(3); } while (rooms.has(code));
      const session = crypto.randomBytes(16).toString('hex');
      rooms.set(code, { host: ws, viewers: new Map(), session });
      role = { code };
      send(ws, { type: 'hosting', code, diagnostic_session: session });
    } else if (m.type === 'join' && !role) {
      const code = String(m.code).trim().toUpperCase();
      const room = rooms.get(code);
      if (!room) return send(ws, { type: 'error', message: 'no stream with code ' + code });
      if (room.viewers.size >= 16) return send(ws, { type: 'error', message: 'stream is full' });
      let peer;
      do { peer = crypto.randomBytes(4).toString('hex'); } while (room.viewers.has(peer));
      room.viewers.set(peer, ws);
      role = { code, peer };
      send(room.host, { type: 'viewerjoined', peer, name: null, id: null, avatar_url: null });
      send(ws, { type: 'streaminfo', host_name: null, host_id: null, host_avatar: null, diagnostic_session: room.session });
    } else if ((m.type === 'sdp' || m.type === 'ice') && role) {
      const room = rooms.get(role.code);
      if (!room) return;
      const out = m.type === 'sdp'
        ? { type: 'sdp', peer: role.peer ?? m.peer, kind: m.kind, sdp: m.sdp }
        : { type: 'ice', peer: role.peer ?? m.peer, mline: m.mline, candidate: m.candidate };
      if (role.peer === undefined) {
        const viewer = room.viewers.get(m.peer);
        if (viewer) send(viewer, out);
      } else if (room.host !== ws) {
        send(room.host, out);
      }
    } else if (!role && m.type !== 'authenticate') {
      ws.terminate();
    }
  });
  ws.on('close', () => {
    if (!role) return;
    const room = rooms.get(role.code);
    if (!room) return;
    if (role.peer === undefined) {
      if (room.host !== ws) return;
      rooms.delete(role.code);
      for (const viewer of room.viewers.values()) send(viewer, { type: 'error', message: 'The stream ended' });
    } else if (room.viewers.get(role.peer) === ws) {
      room.viewers.delete(role.peer);
      send(room.host, { type: 'viewerleft', peer: role.peer });
    }
  });
});
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log('node relay listening on 127.0.0.1:' + server.address().port);
});
