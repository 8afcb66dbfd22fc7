// The waiting page: polls the app's node stage and replaces itself with the node's web app
// once it is ready. It reaches the app only through its three page commands.
'use strict';

let text = { finding: document.getElementById('message').textContent, opening: '화면을 여는 중…' };
let timer = null;

function invoke(command) {
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnel;
  if (!bridge) return Promise.reject(new Error('no app bridge'));
  return bridge.postMessage({ command: command });
}

function show(stage) {
  const status = document.getElementById('status');
  const error = document.getElementById('error');
  const retry = document.getElementById('retry');
  const message = document.getElementById('message');
  if (!stage || typeof stage !== 'object') return;
  if (stage.kind === 'waiting') {
    status.hidden = false;
    error.hidden = true;
    retry.hidden = true;
    message.textContent = stage.message;
  } else if (stage.kind === 'ready') {
    if (timer !== null) clearInterval(timer);
    timer = null;
    message.textContent = text.opening;
    location.replace(stage.url);
  } else if (stage.kind === 'failed') {
    status.hidden = true;
    error.hidden = false;
    error.textContent = stage.message;
    retry.hidden = false;
  }
}

function poll() {
  invoke('node_stage').then(show, (failure) => {
    show({ kind: 'failed', message: String(failure && failure.message || failure) });
  });
}

function localize() {
  return invoke('ui_text').then((texts) => {
    text = texts;
    document.documentElement.lang = texts.lang;
    document.getElementById('tagline').textContent = texts.tagline;
    document.getElementById('retry').textContent = texts.retry;
    document.getElementById('message').textContent = texts.finding;
  }, () => {}).then(() => {
    document.documentElement.classList.remove('pending');
  });
}

document.getElementById('retry').addEventListener('click', () => {
  show({ kind: 'waiting', message: text.finding });
  invoke('retry').catch(() => {});
});

localize().then(() => {
  poll();
  timer = setInterval(poll, 300);
});
