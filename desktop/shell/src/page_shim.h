// The script the program puts into the page before any of the page's own scripts run (top frame
// only): `window.__corvelShell` {inShell, invoke, listen, assetUrl}, as the interface's bridge expects,
// and the entry through which the program delivers events.
#pragma once

#include <string>
#include <string_view>

namespace corvel::shell {

inline constexpr const char* kPageShim = R"js((() => {
  "use strict";
  if (window.top !== window || window.__corvelShell !== undefined) return;
  const channel = window.webkit.messageHandlers.corvel;
  const listeners = new Map();
  // Sound and video play from the program's loopback media server (see media_server.h).
  const mediaBase = @MEDIA_BASE@;
  const MEDIA = new Set(["mp4", "mov", "m4v", "wav", "flac", "mp3", "m4a", "aac", "ogg", "opus"]);
  const shell = Object.freeze({
    inShell: true,
    invoke(command, args) {
      const message = { command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
      // The answer arrives as JSON text, so its records keep the key order the program wrote.
      return channel.postMessage(message).then((text) => {
        const answer = JSON.parse(text);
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
      const text = String(path);
      const extension = text.slice(text.lastIndexOf(".") + 1).toLowerCase();
      return (MEDIA.has(extension) ? mediaBase : "asset://localhost/") + encodeURIComponent(text);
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

// The shim with the media server's base address (a JSON string) in place of "@MEDIA_BASE@".
inline std::string page_shim(const std::string& media_base_json) {
  std::string shim = kPageShim;
  shim.replace(shim.find("@MEDIA_BASE@"), std::string_view("@MEDIA_BASE@").size(), media_base_json);
  return shim;
}

// Test builds only: the page's console errors, uncaught errors and refused content are collected in
// `window.__corvelConsoleErrors` for the end-to-end tests to read.
inline constexpr const char* kConsoleRecorder = R"js((() => {
  const errors = [];
  Object.defineProperty(window, "__corvelConsoleErrors", { value: errors });
  const original = console.error.bind(console);
  console.error = (...parts) => {
    errors.push(parts.map((part) => String(part)).join(" "));
    original(...parts);
  };
  window.addEventListener("error", (event) => errors.push("uncaught: " + event.message));
  window.addEventListener("unhandledrejection", (event) => errors.push("unhandled: " + String(event.reason)));
  document.addEventListener("securitypolicyviolation", (event) =>
    errors.push("policy: " + event.violatedDirective + " " + event.blockedURI));
})();)js";

// The body the program calls for each event, with the event name and its JSON text as arguments.
inline constexpr const char* kDeliverEvent = "window.__corvelShellDeliver(event, payload);";

}  // namespace corvel::shell
