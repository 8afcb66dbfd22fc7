// An outside implementation of the relay channel for the interop test, written from
// net/relay/README.md on the noble curves, ciphers and hashes (pure JavaScript, no
// OpenSSL), as a browser client would be. It reads one JSON command per line on standard
// input and answers one JSON line on standard output; binary values are base64url.
//
// Usage: node channel_peer.mjs <node_modules folder>
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

const modules = process.argv[2];
const load = (file) => import(pathToFileURL(join(modules, file)).href);
const { x25519, ed25519 } = await load('@noble/curves/ed25519.js');
const { gcm } = await load('@noble/ciphers/aes.js');
const { hkdf } = await load('@noble/hashes/hkdf.js');
const { hmac } = await load('@noble/hashes/hmac.js');
const { sha256 } = await load('@noble/hashes/sha2.js');

const TRANSCRIPT_LABEL = 'varnel-relay-v1';
const KEY_LABEL = 'varnel-relay-keys-v1';
const READY_MARKER = 'varnel-ready';
const NODE_PROOF_LABEL = 'varnel-relay-node-proof';
const PIECE = 1047552;

const ascii = (text) => new TextEncoder().encode(text);
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => new Uint8Array(Buffer.from(text.replace(/=+$/, ''), 'base64url'));
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const nonce = (counter) => {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setBigUint64(4, BigInt(counter));
  return n;
};
const dh = (priv, pub) => {
  const shared = x25519.getSharedSecret(priv, pub);
  if (shared.every((x) => x === 0)) throw new Error('all-zero agreement');
  return shared;
};

function derive(cs, ns, ce, ne, dh1, dh2, dh3) {
  const transcript = sha256(concat(ascii(TRANSCRIPT_LABEL), cs, ns, ce, ne));
  const keys = hkdf(sha256, concat(dh1, dh2, dh3), transcript, ascii(KEY_LABEL), 64);
  return { transcript, c2n: keys.slice(0, 32), n2c: keys.slice(32, 64) };
}

// One channel end: a sending and a receiving key with their counters.
let session = null;
let pending = [];  // pieces of a message being assembled
let clientStatic = null;
let clientEphemeral = null;

function seal(kind, data) {
  const records = [];
  let rest = data;
  for (;;) {
    const last = rest.length <= PIECE;
    const piece = last ? rest : rest.slice(0, PIECE);
    const plain = concat(new Uint8Array([last ? kind : 3]), piece);
    records.push(b64(gcm(session.sendKey, nonce(session.send++)).encrypt(plain)));
    if (last) return records;
    rest = rest.slice(PIECE);
  }
}

function open(records) {
  let message = null;
  for (const record of records) {
    const plain = gcm(session.recvKey, nonce(session.recv)).decrypt(unb64(record));
    session.recv++;
    pending.push(plain.slice(1));
    if (plain[0] === 1 || plain[0] === 2) {
      message = { kind: plain[0], data: b64(concat(...pending)) };
      pending = [];
    } else if (plain[0] !== 3) {
      throw new Error('unknown kind ' + plain[0]);
    }
  }
  return message ?? { more: true };
}

function verifyCert(text, serviceKey) {
  const [payload, signature, extra] = text.trim().split('.');
  if (extra !== undefined || !payload) throw new Error('shape');
  if (!ed25519.verify(unb64(signature), ascii(payload), serviceKey)) throw new Error('signature');
  return JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
}

const commands = {
  // The client's side of the handshake.
  clientHello({ staticKey, cert }) {
    clientStatic = unb64(staticKey);
    clientEphemeral = randomBytes(32);
    return { hello: JSON.stringify({ v: 1, cert, e: b64(x25519.getPublicKey(clientEphemeral)) }) };
  },
  clientFinish({ reply, nodeStatic }) {
    const { e, ok } = JSON.parse(reply);
    const ns = unb64(nodeStatic);
    const ne = unb64(e);
    const k = derive(x25519.getPublicKey(clientStatic), ns, x25519.getPublicKey(clientEphemeral),
                     ne, dh(clientEphemeral, ns), dh(clientStatic, ne), dh(clientEphemeral, ne));
    const ready = gcm(k.n2c, nonce(0), k.transcript).decrypt(unb64(ok));
    if (!equal(ready, ascii(READY_MARKER))) throw new Error('ready marker');
    session = { sendKey: k.c2n, recvKey: k.n2c, send: 0, recv: 1 };
    pending = [];
    return { transcript: b64(k.transcript) };
  },
  // The node's side: checks the certificate's signature and account, answers the hello.
  nodeAccept({ hello, nodeKey, serviceKey, account }) {
    const h = JSON.parse(hello);
    if (h.v !== 1) throw new Error('version');
    const cert = verifyCert(h.cert, unb64(serviceKey));
    if (cert.typ !== 'browser' || cert.sub !== account) throw new Error('certificate');
    const cs = unb64(cert.key);
    const ce = unb64(h.e);
    const nodePrivate = unb64(nodeKey);
    const nodeEphemeral = randomBytes(32);
    const ne = x25519.getPublicKey(nodeEphemeral);
    const k = derive(cs, x25519.getPublicKey(nodePrivate), ce, ne,
                     dh(nodePrivate, ce), dh(nodeEphemeral, cs), dh(nodeEphemeral, ce));
    const ok = gcm(k.n2c, nonce(0), k.transcript).encrypt(ascii(READY_MARKER));
    session = { sendKey: k.n2c, recvKey: k.c2n, send: 1, recv: 0 };
    pending = [];
    return { reply: JSON.stringify({ e: b64(ne), ok: b64(ok) }), transcript: b64(k.transcript) };
  },
  seal({ kind, data }) { return { records: seal(kind, unb64(data)) }; },
  open({ records }) { return open(records); },
  nodeProof({ nodeKey, e, nonce: n }) {
    const shared = dh(unb64(nodeKey), unb64(e));
    const key = hkdf(sha256, shared, unb64(n), ascii(NODE_PROOF_LABEL), 32);
    return { mac: b64(hmac(sha256, key, unb64(n))) };
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    const command = JSON.parse(line);
    answer = commands[command.op](command);
  } catch (error) {
    answer = { error: String(error && error.message || error) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
