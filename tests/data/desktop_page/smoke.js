// Drives the desktop shell from inside the page and writes what it saw to
// the store "desktop-smoke.json", which the test reads.
const handler = window.webkit.messageHandlers.orvik;
const seen = {};
const events = [];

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
async function report(key, value) {
  seen[key] = value;
  line(`${key}: ${JSON.stringify(value)}`);
  if (store === null) store = await call('plugin:store|load', { path: 'desktop-smoke.json' });
  await call('plugin:store|set', { rid: store, key, value });
  await call('plugin:store|save', { rid: store });
}

window.__orvikEvent = (name, payload) => {
  events.push(name);
  report(`event:${name}`, payload ?? null);
};

async function main() {
  const response = await fetch('/index.html');
  await report('csp', response.headers.get('content-security-policy'));
  let evalBlocked = false;
  try {
    // eslint-disable-next-line no-eval
    eval('1');
  } catch {
    evalBlocked = true;
  }
  await report('evalBlocked', evalBlocked);
  await report('frost', await call('set_window_frost', { enabled: true }));
  try {
    await call('no_such_command');
  } catch (error) {
    await report('unknown', String(error.message));
  }
  await call('plugin:window|show');
  await report('shown', await call('plugin:window|is_visible'));
  // An event the back end sends back: "open-settings".
  await call('open_settings');
  // Leaving the app's origin is refused: the page stays where it is.
  const before = window.location.href;
  window.location.assign('http://127.0.0.1:9/elsewhere');
  await new Promise((resolve) => setTimeout(resolve, 500));
  await report('navigationRefused', window.location.href === before);
  document.getElementById('status').textContent = 'ready';
  await report('ready', true);
}

main().catch((error) => report('failure', String(error && error.message ? error.message : error)));
