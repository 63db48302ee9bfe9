/*
 * Keeps the page's half of the bridge as one constant JavaScript text. A call goes to the native
 * message handler as JSON text, and the reply's text settles the promise: an `ok` member resolves
 * it, anything else throws `error`. Callbacks sit in sets keyed by event name, and dispatch runs
 * the event's own set before the one under '*'. Two document listeners turn clicks on outside
 * links and presses on drag regions into calls of the same kind.
 */
#include "shell/bridge_script.hpp"

namespace belmo::shell {

std::string_view bridge_script() {
  // A second run in the same window returns at once, so registered callbacks survive. `ok` is
  // tested by presence, so {"ok": null} still resolves. Dispatch walks a copy of each set, so
  // callbacks may remove themselves meanwhile.
  return R"JS((() => {
  if (window.__BELMO__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.belmo;
  const listeners = new Map();
  const call = (cmd, args) => {
    if (!handler) return Promise.reject('bridge unavailable');
    return handler.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args })).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
      throw reply.error;
    });
  };
  const add = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => {
      listeners.get(event).delete(callback);
      call('event.unlisten', { event }).catch(() => {});
    };
  };
  const bridge = Object.freeze({
    invoke: call,
    listen: (event, callback) => call('event.listen', { event }).then(() => add(event, callback)),
    listenAll: (callback) => call('event.listen', { event: '*' }).then(() => add('*', callback)),
    dispatch: (event, payload) => {
      for (const key of [event, '*']) {
        const set = listeners.get(key);
        if (!set) continue;
        for (const callback of [...set]) {
          try { callback(event, payload); } catch (error) { console.error(error); }
        }
      }
    },
  });
  Object.defineProperty(window, '__BELMO__', { value: bridge, writable: false, configurable: false });

  const opensOutside = /^(https?:\/\/|mailto:|tel:)/i;
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || link.target !== '_blank' || !opensOutside.test(link.href)) return;
    event.preventDefault();
    call('shell.open', { path: link.href }).catch((error) => console.error(error));
  }, true);
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    if (event.detail === 2) call('window.internal_toggle_maximize').catch(() => {});
    else call('window.start_dragging').catch(() => {});
  });
})();
)JS";
}

}  // namespace belmo::shell
