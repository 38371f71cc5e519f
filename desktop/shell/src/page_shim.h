// The script the program puts into the page before any of the page's own scripts run (top frame
// only): `window.__corvelShell` {inShell, invoke, listen, assetUrl}, as the interface's bridge expects,
// and the entry through which the program delivers events.
#pragma once

namespace corvel::shell {

inline constexpr const char* kPageShim = R"js((() => {
  "use strict";
  if (window.top !== window || window.__corvelShell !== undefined) return;
  const channel = window.webkit.messageHandlers.corvel;
  const listeners = new Map();
  const shell = Object.freeze({
    inShell: true,
    invoke(command, args) {
      const message = { command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
      return channel.postMessage(message).then((answer) => {
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (set === undefined) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    assetUrl(path) {
      return "asset://localhost/" + encodeURIComponent(String(path));
    },
  });
  const deliver = (event, payloadJson) => {
    const set = listeners.get(event);
    if (set === undefined) return;
    const payload = JSON.parse(payloadJson);
    for (const entry of [...set]) {
      try {
        entry(payload);
      } catch (failure) {
        console.error(failure);
      }
    }
  };
  Object.defineProperty(window, "__corvelShell", { value: shell });
  Object.defineProperty(window, "__corvelShellDeliver", { value: deliver });
})();)js";

// The body the program calls for each event, with the event name and its JSON text as arguments.
inline constexpr const char* kDeliverEvent = "window.__corvelShellDeliver(event, payload);";

}  // namespace corvel::shell
