// npm `ws` as a client of the node's /ws: authenticates with a device token and prints the
// type of each of the first two messages, then the hello's nodeID and the state's nodeName,
// one per line. NODE_PATH must reach the `ws` module.
//
//   node client_socket_peer.js PORT TOKEN
'use strict';
const WebSocket = require('ws');

const [port, token] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
const seen = [];
const timer = setTimeout(() => finish('FAILED: no answer in 10 s', 1), 10000);

function finish(text, code) {
  clearTimeout(timer);
  ws.terminate();
  process.stdout.write(text + '\n', () => process.exit(code));
}

ws.on('open', () => ws.send(JSON.stringify({ type: 'auth', token })));
ws.on('error', (error) => finish('FAILED: ' + error.message, 1));
ws.on('message', (data, isBinary) => {
  if (isBinary) return finish('FAILED: a binary frame', 1);
  seen.push(JSON.parse(data.toString('utf8')));
  if (seen.length !== 2) return;  // later messages (the network record, a new state) are not read
  finish([seen[0].type, seen[1].type, seen[0].hello.nodeID, seen[1].state.nodeName].join('\n'), 0);
});
