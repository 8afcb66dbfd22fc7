// A browser's view of the relay's closes, run in a page of the relay's own origin (so a
// node's upgrade passes the Origin check). Each case opens WebSockets to the relay and
// resolves with the close event the browser reports: {code, reason, clean}. A node's
// certificate travels in the Authorization header, which the test sets on the browser.
'use strict';
const enc = new TextEncoder();
const b64u = {
  encode: (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''),
  decode: (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4)),
    (c) => c.charCodeAt(0)),
};

// One WebSocket: its messages in order and how it ended.
class Socket {
  constructor(path) {
    this.ws = new WebSocket('ws://' + location.host + path);
    this.ws.binaryType = 'arraybuffer';
    this.queue = [];
    this.waiting = [];
    this.ws.onmessage = (event) => {
      const waiter = this.waiting.shift();
      if (waiter) waiter.resolve(event.data); else this.queue.push(event.data);
    };
    this.closed = new Promise((resolve) => {
      this.ws.onclose = (event) => {
        for (const waiter of this.waiting.splice(0)) waiter.reject(new Error('closed ' + event.code + ' ' + event.reason));
        resolve({code: event.code, reason: event.reason, clean: event.wasClean});
      };
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.onopen = resolve;
      this.closed.then((how) => reject(new Error('not opened: ' + JSON.stringify(how))));
    });
  }
  next() {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.ws.readyState === WebSocket.CLOSED) return Promise.reject(new Error('closed'));
    return new Promise((resolve, reject) => this.waiting.push({resolve, reject}));
  }
  async nextRecord() {
    return JSON.parse(await this.next());
  }
}

// A node's connection that answered the relay's challenge with the proof of its key
// (X25519 with the challenge key, HKDF-SHA256 salted with the nonce, HMAC-SHA256 of the nonce).
async function provedNode(jwk) {
  const node = new Socket('/node');
  const challenge = await node.nextRecord();
  const own = await crypto.subtle.importKey('jwk', {kty: 'OKP', crv: 'X25519', ...jwk}, {name: 'X25519'}, false,
    ['deriveBits']);
  const theirs = await crypto.subtle.importKey('raw', b64u.decode(challenge.e), {name: 'X25519'}, true, []);
  const shared = await crypto.subtle.deriveBits({name: 'X25519', public: theirs}, own, 256);
  const nonce = b64u.decode(challenge.nonce);
  const ikm = await crypto.subtle.importKey('raw', shared, 'HKDF', false, ['deriveBits']);
  const key = await crypto.subtle.deriveBits(
    {name: 'HKDF', hash: 'SHA-256', salt: nonce, info: enc.encode('varnel-relay-node-proof')}, ikm, 256);
  const hmac = await crypto.subtle.importKey('raw', key, {name: 'HMAC', hash: 'SHA-256'}, false, ['sign']);
  node.ws.send(JSON.stringify({type: 'proof', mac: b64u.encode(await crypto.subtle.sign('HMAC', hmac, nonce))}));
  const ready = await node.nextRecord();
  if (ready.type !== 'ready') throw new Error('no ready: ' + JSON.stringify(ready));
  return node;
}

// A browser's connection named by its certificate, once its first node list came.
async function listedClient(cert) {
  const client = new Socket('/client?cert=' + encodeURIComponent(cert));
  const list = await client.nextRecord();
  if (list.type !== 'nodes') throw new Error('no node list: ' + JSON.stringify(list));
  return client;
}

const cases = {
  async unauthorized() {
    const client = new Socket('/client');
    await client.opened;
    client.ws.send(JSON.stringify({type: 'cert', cert: 'not a certificate'}));
    return client.closed;
  },
  async expiredHello({expiredCert}) {
    const client = new Socket('/client');
    await client.opened;
    client.ws.send(JSON.stringify({type: 'cert', cert: expiredCert}));
    return client.closed;
  },
  async tooBig({cert}) {
    const client = await listedClient(cert);
    client.ws.send(new Uint8Array(1048577));
    return client.closed;
  },
  async badFrame({cert}) {
    const client = await listedClient(cert);
    client.ws.send(new Uint8Array([2, 0, 0]));
    return client.closed;
  },
  async badProof() {
    const node = new Socket('/node');
    await node.nextRecord();  // the challenge
    node.ws.send(JSON.stringify({type: 'proof', mac: b64u.encode(new Uint8Array(32))}));
    return node.closed;
  },
  async replaced({nodeKey}) {
    const first = await provedNode(nodeKey);
    const second = await provedNode(nodeKey);
    const how = await first.closed;
    second.ws.close();
    await second.closed;
    return how;
  },
  // Both sides at their certificate's expiry, each on its own timer.
  async expiry({soonCert, nodeKey}) {
    const [client, node] = await Promise.all([listedClient(soonCert), provedNode(nodeKey)]);
    return {client: await client.closed, node: await node.closed};
  },
};

// The relay going away: a listed client and a proved node wait for its close.
let goingAway = null;
async function openForGoingAway({cert, nodeKey}) {
  const [client, node] = await Promise.all([listedClient(cert), provedNode(nodeKey)]);
  goingAway = Promise.all([client.closed, node.closed]).then(([c, n]) => ({client: c, node: n}));
  return 'open';
}

// Runs a case with its arguments; a case that fails or takes too long resolves to an error.
function runCase(name, args, seconds) {
  const late = new Promise((resolve) => setTimeout(() => resolve({error: 'no close within ' + seconds + ' s'}), seconds * 1000));
  return Promise.race([cases[name](args), late]).catch((error) => ({error: String(error)}));
}
