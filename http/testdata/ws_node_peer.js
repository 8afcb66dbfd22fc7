// npm `ws` as a peer of our WebSocket code (loopback only); the same roles and commands as
// ws_python_peer.py. NODE_PATH must reach the `ws` module.
//
//   node ws_node_peer.js client PORT
//   node ws_node_peer.js server
'use strict';
const http = require('http');
const WebSocket = require('ws');

// console.log on a pipe is asynchronous: exit only once the line is out.
function finish(line, code) {
  process.stdout.write(line + '\n', () => process.exit(code));
}

function fail(what) {
  finish('FAILED: ' + what, 1);
}

function next(ws) {
  return new Promise((resolve, reject) => {
    const onMessage = (data, isBinary) => { cleanup(); resolve({ data, isBinary }); };
    const onClose = (code) => { cleanup(); reject(code); };
    const cleanup = () => { ws.off('message', onMessage); ws.off('close', onClose); };
    ws.on('message', onMessage);
    ws.on('close', onClose);
  });
}

function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { maxPayload: 64 << 20 });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Asks the server (plain HTTP) whether it has dropped the flooded client.
function floodDropped(port) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: '/flood-dropped' }, (res) => {
      let body = '';
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve(body === 'yes'));
    }).on('error', () => resolve(false));
  });
}

// Polls until the server says it dropped the flooded client; false after the deadline,
// which only a server that never drops reaches.
async function waitForFloodDropped(port) {
  const deadline = Date.now() + 90000;
  while (Date.now() < deadline) {
    if (await floodDropped(port)) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

async function client(port) {
  const url = `ws://127.0.0.1:${port}/echo`;
  let ws = await open(url);
  ws.send('héllo');
  let m = await next(ws);
  if (m.isBinary || m.data.toString() !== 'héllo') fail('text echo');
  ws.send(Buffer.from([0, 1, 255]));
  m = await next(ws);
  if (!m.isBinary || !m.data.equals(Buffer.from([0, 1, 255]))) fail('binary echo');
  // Fragments: ws sends a message in parts with fin false.
  ws.send('frag', { fin: false });
  ws.send('ments', { fin: true });
  m = await next(ws);
  if (m.data.toString() !== 'fragments') fail('fragmented text');
  await new Promise((resolve) => { ws.once('pong', resolve); ws.ping('p'); });
  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  ws.close(1000, 'done');
  const code = await closed;
  if (code !== 1000) fail('close code echoed, got ' + code);

  ws = await open(url);
  const oversize = new Promise((resolve) => ws.once('close', (c) => resolve(c)));
  ws.send(Buffer.alloc(17 << 20, 121));
  const oversizeCode = await oversize;
  if (oversizeCode !== 1009) fail('oversize closes with 1009, got ' + oversizeCode);

  ws = new WebSocket(`ws://127.0.0.1:${port}/flood`);
  // Read nothing until the server says it gave up on us (however long its burst takes on a
  // slow machine), then look at what happened.
  const flooded = new Promise((resolve) => ws.once('close', (c) => resolve(c)));
  await new Promise((resolve) => ws.once('open', resolve));
  ws._socket.pause();
  if (!(await waitForFloodDropped(port))) fail('flooded client never dropped');
  ws._socket.resume();
  const floodedCode = await flooded;
  // The close frame waits behind the frame being written; a peer that reads too late for the
  // server's grace sees the bare drop.
  if (floodedCode !== 1008 && floodedCode !== 1006) fail('flooded client dropped, got ' + floodedCode);
  finish('ok', 0);
}

function server() {
  const wss = new WebSocket.Server({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 }, () => {
    process.stdout.write(wss.address().port + '\n');
  });
  wss.on('connection', (ws) => {
    const pinger = setInterval(() => ws.ping('x'), 200);
    ws.on('close', () => clearInterval(pinger));
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? null : data.toString();
      if (text === 'fragment-me') {
        ws.send('a', { fin: false });
        ws.send('b', { fin: false });
        ws.send('c', { fin: true });
      } else if (text === 'big-me') {
        ws.send(Buffer.alloc(17 << 20, 122));
      } else if (text === 'close-me') {
        ws.close(1000, 'bye');
      } else if (text === 'stop') {
        process.exit(0);
      } else {
        ws.send(data, { binary: isBinary });
      }
    });
  });
  setTimeout(() => process.exit(0), 60000);
}

if (process.argv[2] === 'client') {
  client(Number(process.argv[3])).catch((e) => fail('error ' + e));
} else {
  server();
}
