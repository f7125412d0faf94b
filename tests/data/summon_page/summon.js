// Stays hidden until the global shortcut shows the window, and writes each
// event it receives (with a count) to the store "desktop-smoke.json".
const handler = window.webkit.messageHandlers.orvik;
const counts = {};

function line(text) {
  const item = document.createElement('li');
  item.textContent = text;
  document.getElementById('log').appendChild(item);
}

async function call(cmd, args = {}) {
  let reply = await handler.postMessage({ cmd, args });
  if (typeof reply === 'string') reply = JSON.parse(reply);
  if ('error' in reply) throw new Error(reply.error);
  return reply.ok;
}

let store = null;
let writes = Promise.resolve();
function report(key, value) {
  line(`${key}: ${JSON.stringify(value)}`);
  writes = writes.then(async () => {
    if (store === null) store = await call('plugin:store|load', { path: 'desktop-smoke.json' });
    await call('plugin:store|set', { rid: store, key, value });
    await call('plugin:store|save', { rid: store });
  });
  return writes;
}

window.__orvikEvent = (name, payload) => {
  counts[name] = (counts[name] ?? 0) + 1;
  report(`event:${name}`, payload ?? null);
  report(`count:${name}`, counts[name]);
};

report('shortcut', null)
  .then(async () => report('shortcut', await call('get_global_shortcut')))
  .then(async () => report('startupError', await call('hotkey_startup_error')))
  .then(() => report('ready', true))
  .catch((error) => report('failure', String(error && error.message ? error.message : error)));
