// The small front end of this build: the application's identity and version,
// the sync status, and every event the back end sends, all through the
// shell's bridge (window.__BELMO__), as a full front end would use it.
const bridge = window.__BELMO__;
const $ = (id) => document.getElementById(id);

const show = (id, text, failed = false) => {
  const el = $(id);
  el.textContent = text;
  el.classList.toggle('error', failed);
};

const heard = (event, payload) => {
  const item = document.createElement('li');
  item.textContent = `${event} ${JSON.stringify(payload)}`;
  $('events').append(item);
};

const refreshStatus = async () => {
  try {
    const status = await bridge.invoke('get_pending_sync_status', {});
    show('sync-status', JSON.stringify(status, null, 2));
  } catch (error) {
    show('sync-status', typeof error === 'string' ? error : JSON.stringify(error), true);
  }
};

const start = async () => {
  if (!bridge) {
    show('sync-status', 'Sin conexión con la aplicación', true);
    return;
  }
  await bridge.listenAll(heard);
  const [name, version, identifier] = await Promise.all([
    bridge.invoke('app.name'), bridge.invoke('app.version'), bridge.invoke('app.identifier'),
  ]);
  show('name', name);
  show('version', `v${version}`);
  show('identifier', identifier);
  $('minimize').onclick = () => bridge.invoke('window.minimize');
  $('maximize').onclick = () => bridge.invoke('window.toggle_maximize');
  $('close').onclick = () => bridge.invoke('window.close');
  $('refresh').onclick = refreshStatus;
  await refreshStatus();
};

start().catch((error) => show('sync-status', String(error), true));
