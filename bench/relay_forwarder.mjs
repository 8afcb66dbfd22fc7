// The independent yardstick of relay_bench: a node-side forwarder written with the npm `ws`
// package, as a small Node.js program would carry a relay connection's channels to a local
// node. It proves its certificate's key to the relay's /node (the node proof, with the noble
// curves and hashes), then carries each channel's DATA payloads unsealed to a WebSocket of
// the node and the node's messages back as DATA frames of at most 1,047,552 bytes.
//
//   node bench/relay_forwarder.mjs <node_modules> <relay port> <certificate> <key, base64url> <node port>
//
// Prints "ready" once the relay took the proof.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const [modules, relayPort, cert, keyText, nodePort] = process.argv.slice(2);
const load = (file) => import(pathToFileURL(join(modules, file)).href);
const { x25519 } = await load('@noble/curves/ed25519.js');
const { hkdf } = await load('@noble/hashes/hkdf.js');
const { hmac } = await load('@noble/hashes/hmac.js');
const { sha256 } = await load('@noble/hashes/sha2.js');
const WebSocket = createRequire(join(modules, 'ws', 'package.json'))('ws');

const PIECE = 1047552;
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');

const frame = (kind, id, payload) => {
  const head = Buffer.alloc(5);
  head[0] = kind;
  head.writeUInt32BE(id, 1);
  return Buffer.concat([head, payload]);
};

const relay = new WebSocket(`ws://127.0.0.1:${relayPort}/node`, { headers: { Authorization: `Bearer ${cert}` } });
const pipes = new Map();
let proven = false;

relay.on('message', (data, isBinary) => {
  if (!isBinary) {
    const record = JSON.parse(data.toString());
    if (record.type === 'challenge') {
      const nonce = unb64(record.nonce);
      const shared = x25519.getSharedSecret(unb64(keyText), unb64(record.e));
      const key = hkdf(sha256, shared, nonce, new TextEncoder().encode('varnel-relay-node-proof'), 32);
      relay.send(JSON.stringify({ type: 'proof', mac: b64(hmac(sha256, key, nonce)) }));
    } else if (record.type === 'ready' && !proven) {
      proven = true;
      console.log('ready');
    }
    return;
  }
  const kind = data[0];
  const id = data.readUInt32BE(1);
  if (kind === 1) {
    const node = new WebSocket(`ws://127.0.0.1:${nodePort}/ws`);
    pipes.set(id, node);
    node.on('open', () => relay.send(frame(2, id, Buffer.from('ok'))));
    node.on('message', (reply) => {
      for (let at = 0; at < reply.length || at === 0; at += PIECE) {
        relay.send(frame(2, id, reply.subarray(at, at + PIECE)));
        if (reply.length === 0) break;
      }
    });
    node.on('close', () => pipes.delete(id));
  } else if (kind === 2) {
    const node = pipes.get(id);
    if (node) node.send(data.subarray(5), { binary: true });
  } else if (kind === 3) {
    const node = pipes.get(id);
    if (node) node.close();
  }
});
relay.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
