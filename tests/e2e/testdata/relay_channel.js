// A browser's side of the relay channel on WebCrypto alone (X25519, HKDF-SHA256, AES-256-GCM),
// written from the channel's documented handshake and record format. The tests' page
// (relay_client.html) and the relay's browser bench (bench/relay_browser_bench.html) load it
// from beside themselves.
'use strict';
const enc = new TextEncoder(), dec = new TextDecoder();

const b64u = {
  encode: (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''),
  decode: (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '') +
    '==='.slice((text.replace(/=+$/, '').length + 3) % 4)), (c) => c.charCodeAt(0)),
};
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const TRANSCRIPT_LABEL = enc.encode('varnel-relay-v1');
const KEY_LABEL = enc.encode('varnel-relay-keys-v1');
const READY_MARKER = 'varnel-ready';
// A relay frame's kind, and a record's kind byte.
const OPEN = 1, DATA = 2, CLOSE = 3;
const TEXT = 1, BINARY = 2, MORE = 3;
// Data bytes per record, as the node's side cuts a message.
const RECORD = 1047552;

const nonceOf = (counter) => {
  const nonce = new Uint8Array(12);
  new DataView(nonce.buffer).setBigUint64(4, BigInt(counter));
  return nonce;
};
const x25519 = async (privateKey, publicBytes) => {
  const publicKey = await crypto.subtle.importKey('raw', publicBytes, {name: 'X25519'}, true, []);
  const shared = new Uint8Array(await crypto.subtle.deriveBits({name: 'X25519', public: publicKey}, privateKey, 256));
  if (shared.every((b) => b === 0)) throw new Error('all-zero shared secret');
  return shared;
};
// The record part of a relay certificate or pass ("record.signature").
const certRecord = (text) => JSON.parse(dec.decode(b64u.decode(text.split('.')[0])));

// A queue of one channel's frames with a waiting reader; `onFrame`, when set, sees each as it
// arrives instead.
class Inbox {
  constructor() { this.items = []; this.waiter = null; this.onFrame = null; }
  push(item) {
    if (this.onFrame) return this.onFrame(item);
    if (this.waiter) { const w = this.waiter; this.waiter = null; w(item); } else this.items.push(item);
  }
  next() { return this.items.length ? Promise.resolve(this.items.shift()) : new Promise((r) => { this.waiter = r; }); }
}

// One WebSocket to the relay's /client; frames are sorted into per-channel inboxes, each
// payload a view into its message, and `nodes` is the relay's first non-empty node list.
class RelayConnection {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.ws.binaryType = 'arraybuffer';
    this.channels = new Map();
    this.nodes = new Promise((resolve) => { this.gotNodes = resolve; });
    this.opened = new Promise((resolve, reject) => { this.ws.onopen = resolve; this.ws.onerror = reject; });
    this.ws.onmessage = (event) => {
      if (typeof event.data === 'string') {
        const record = JSON.parse(event.data);
        if (record.type === 'nodes' && record.nodes.length) this.gotNodes(record.nodes);
        return;
      }
      const view = new DataView(event.data);
      const channel = this.channels.get(view.getUint32(1));
      if (channel) channel.push({kind: view.getUint8(0), payload: new Uint8Array(event.data, 5), at: performance.now()});
    };
  }
  // One frame: the header and `payload` in one message. send copies the bytes before it
  // returns, so one buffer serves every frame: a fresh megabyte would cost its pages' faults
  // and zeroing each time.
  frame(kind, id, payload) {
    if (!this.scratch || this.scratch.length < 5 + payload.length) this.scratch = new Uint8Array(5 + payload.length);
    const out = this.scratch.subarray(0, 5 + payload.length);
    out[0] = kind;
    new DataView(out.buffer).setUint32(1, id);
    out.set(payload, 5);
    this.ws.send(out);
  }
}

let nextChannel = 1;
// Opens a channel to the node named `node` with the OPEN frame's `hello`.
const openChannel = (relay, node, hello) => {
  const id = nextChannel++;
  const inbox = new Inbox();
  relay.channels.set(id, inbox);
  const nodeID = enc.encode(node);
  const length = new Uint8Array(2);
  new DataView(length.buffer).setUint16(0, nodeID.length);
  relay.frame(OPEN, id, concat(length, nodeID, hello));
  return {id, inbox};
};

// Opens a sealed channel to `node` (its id and static key) as the client of certificate or
// pass `cert` and static key `staticKey`, and finishes the handshake: the channel and its two
// keys once the node's ready proof opened to the marker, or the refusal the first frame back
// carried.
async function handshake(relay, {node, nodeKey, staticKey, cert}) {
  const ephemeral = await crypto.subtle.generateKey({name: 'X25519'}, true, ['deriveBits']);
  const ephemeralPublic = new Uint8Array(await crypto.subtle.exportKey('raw', ephemeral.publicKey));
  const hello = enc.encode(JSON.stringify({v: 1, cert, e: b64u.encode(ephemeralPublic)}));
  const {id, inbox} = openChannel(relay, node, hello);
  const first = await inbox.next();
  if (first.kind !== DATA) return {refused: dec.decode(first.payload)};
  const reply = JSON.parse(dec.decode(first.payload));
  const clientStatic = b64u.decode(certRecord(cert).key);
  const nodeStatic = b64u.decode(nodeKey);
  const nodeEphemeral = b64u.decode(reply.e);
  const dh1 = await x25519(ephemeral.privateKey, nodeStatic);
  const dh2 = await x25519(staticKey, nodeEphemeral);
  const dh3 = await x25519(ephemeral.privateKey, nodeEphemeral);
  const transcript = new Uint8Array(await crypto.subtle.digest('SHA-256',
    concat(TRANSCRIPT_LABEL, clientStatic, nodeStatic, ephemeralPublic, nodeEphemeral)));
  const ikm = await crypto.subtle.importKey('raw', concat(dh1, dh2, dh3), 'HKDF', false, ['deriveBits']);
  const keys = new Uint8Array(await crypto.subtle.deriveBits(
    {name: 'HKDF', hash: 'SHA-256', salt: transcript, info: KEY_LABEL}, ikm, 512));
  const aes = (bytes) => crypto.subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const sendKey = await aes(keys.slice(0, 32)), recvKey = await aes(keys.slice(32, 64));
  const ready = await crypto.subtle.decrypt({name: 'AES-GCM', iv: nonceOf(0), additionalData: transcript}, recvKey,
                                            b64u.decode(reply.ok));
  if (dec.decode(ready) !== READY_MARKER) throw new Error('ready proof opened to something else');
  return {id, inbox, sendKey, recvKey};
}
