// The yardstick of terminal_bench's fan-out: a pty relayed to WebSocket clients with the npm
// `ws` package, as a small Node.js program would do it. `script` gives the pty (it runs the
// program on one and copies its output to our pipe); every chunk read goes to every client
// as one binary message in the node's terminal frame format (16 id bytes, then the bytes).
//
//   NODE_PATH=$(scripts/install-test-node-modules.sh) node bench/ws_relay.js FILE CLIENTS
//
// Prints "<port> <pid>" once listening; starts `cat FILE` on the pty once asked (SIGUSR2) and
// CLIENTS clients are connected, and prints the pid of `script` (whose CPU the caller samples).
'use strict';
const { spawn } = require('child_process');
const { WebSocketServer } = require('ws');

const [file, wanted] = [process.argv[2], Number(process.argv[3])];
const id = Buffer.alloc(16, 7);
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
const clients = [];
let asked = false;
let started = false;
server.on('listening', () => console.log(`${server.address().port} ${process.pid}`));
server.on('connection', (socket) => {
  clients.push(socket);
  maybeStart();
});
process.on('SIGUSR2', () => {
  asked = true;
  maybeStart();
});

function maybeStart() {
  if (!asked || started || clients.length < wanted) return;
  started = true;
  const relay = spawn('script', ['-q', '-c', `cat ${file}`, '/dev/null'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  console.log(`${relay.pid}`);
  relay.stdout.on('data', (chunk) => {
    const frame = Buffer.concat([id, chunk]);
    for (const socket of clients) socket.send(frame, { binary: true });
  });
}
process.on('SIGTERM', () => process.exit(0));
