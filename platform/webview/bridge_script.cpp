// The page side: the global `window.__TW__` that every document gets before its own scripts.
// Calls travel as requests to http://ipc.localhost/ that the layer answers itself; the layer
// learns the calling web view from the browser, so nothing here is trusted for identity.
#include <boost/json/serialize.hpp>

#include "platform/webview/internal.hpp"

namespace webview {

namespace {
// The result includes its own quotes and escapes, so it is pasted into script text where a string
// literal belongs; a name such as a"b becomes "a\"b" and cannot end the literal early.
std::string json_quote(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// Template for bridge_script, which swaps the upper-case placeholders for real values. With a
// binding, a call is one string: id, path and JSON parted by spaces, such as 1 listen
// {"event":"saved"}. The JSON comes last because it may hold spaces itself, while invoke
// percent-encodes its command. The promise then sits in waiting until answer takes it out, so a
// second answer for that id does nothing. In settle, empty text becomes null and text that isn't
// JSON is handed over as it is.
constexpr std::string_view bridge_body = R"JS(
  if (window.__TW__) return;
  const post = window.fetch.bind(window);
  const stringify = JSON.stringify, parse = JSON.parse;
  // The engine's binding is one message each way; the intercepted request is the fallback.
  const binding = typeof window[IPC_BINDING] === 'function' ? window[IPC_BINDING] : null;
  if (binding) { try { delete window[IPC_BINDING]; } catch (e) {} }
  const waiting = new Map();
  let nextCall = 1;
  const settle = (text) => { try { return text.length ? parse(text) : null; } catch (e) { return text; } };
  function answer(id, ok, text, url) {
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    const done = ok ? w.resolve : w.reject;
    // A large answer waits at a one-time address, read as a plain body.
    if (url) post(url, {cache: 'no-store', credentials: 'omit'}).then((r) => r.text()).then(
      (t) => done(settle(t)), (e) => w.reject('ipc unreachable: ' + e));
    else done(settle(text));
  }
  // Not an async function: the binding's promise is the call's own, with no extra turns.
  function call(path, body) {
    let data;
    try { data = stringify(body === undefined ? null : body); } catch (e) { return Promise.reject(e); }
    if (!binding) return fetched(path, data);
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      waiting.set(id, {resolve, reject});
      binding(id + ' ' + path + ' ' + data);
    });
  }
  async function fetched(path, data) {
    let r;
    try {
      r = await post('http://ipc.localhost/' + path, {
        method: 'POST', body: data,
        headers: {'Content-Type': 'text/plain'}, cache: 'no-store', credentials: 'omit'});
    } catch (e) { throw 'ipc unreachable: ' + e; }
    const value = settle(await r.text());
    if (r.ok) return value;
    throw value;
  }
  const listeners = new Map();
  let nextId = 1;
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a function';
    await call('listen', {event: String(event)});
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }
  function unlisten(event, id) {
    const m = listeners.get(event);
    if (m) { m.delete(id); if (!m.size) { listeners.delete(event); call('unlisten', {event}).catch(() => {}); } }
  }
  function dispatch(event, payload, source, origin) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, h] of Array.from(m)) {
      try { h({event, id, payload, source, origin}); } catch (e) { console.error(e); }
    }
  }
  const op = (name) => () => call('window/' + name, {});
  const win = Object.freeze({
    label: WINDOW_LABEL,
WINDOW_OPERATIONS  });
  const tw = Object.freeze({
    invoke: (cmd, args) => call('invoke/' + encodeURIComponent(cmd), args === undefined ? {} : args),
    emit: (event, payload) => call('emit', {event: String(event), payload: payload === undefined ? null : payload}),
    emitTo: (target, event, payload) =>
      call('emit', {target: String(target), event: String(event), payload: payload === undefined ? null : payload}),
    listen, unlisten,
    label: WEBVIEW_LABEL,
    window: win,
    metadata: Object.freeze({currentWindow: {label: WINDOW_LABEL}, currentWebview: {label: WEBVIEW_LABEL}}),
    __dispatch: dispatch,
    __answer: answer,
  });
  Object.defineProperty(window, '__TW__', {value: tw, writable: false, configurable: false, enumerable: false});
  // Not on the bootstrap page, whose title is its token.
  if (window.top === window && OFF_BOOT_PAGE) {
    // The document title, for the window's document-title handler.
    let last = null;
    const report = () => {
      const t = document.title;
      if (t !== last) { last = t; call('title', {title: t}).catch(() => {}); }
    };
    new MutationObserver(report).observe(document, {subtree: true, childList: true, characterData: true});
    document.addEventListener('DOMContentLoaded', report);
  }
)JS";

// Changes text in place, at every occurrence. An empty search string would match forever, so what
// must not be empty.
void replace_all(std::string& text, std::string_view what, const std::string& with) {
    // The search resumes after the inserted text, so a replacement that contains the placeholder
    // is not expanded again and the loop ends.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The page's methods on `window.__TW__.window`, one per window operation.
std::string window_operation_methods() {
    // Builds the lines that stand in for WINDOW_OPERATIONS inside the object literal. Each ends in
    // a comma, which JavaScript allows before the closing brace.
    std::string out;
    for (const auto& op : window_operations()) {
        switch (op.arguments) {
        case WindowOperation::Arguments::None:
            // An operation with page_name hide and name hide-now would give hide: op("hide-now"),
            // and calling it posts {} to window/hide-now. The page name goes in unquoted, so it
            // has to be valid as a JavaScript property name.
            out += fmt::format("    {}: op({}),\n", op.page_name, json_quote(op.name));
            break;
        }
    }
    return out;
}
}  // namespace

// Yields a JavaScript expression, not a result: the page evaluates it against its own location.
// Either a matching host or a matching path prefix is enough to count as the boot page, which
// turns title reporting off there. The outer parentheses keep it one operand wherever it is
// inserted.
std::string off_boot_page_js() {
    return fmt::format("(location.host !== {} && !location.pathname.startsWith({}))",
                       json_quote(fmt::format("{}.localhost", boot_host)), json_quote(boot_path));
}

std::string bridge_script(std::string_view label, std::string_view window_label) {
    std::string body(bridge_body);
    replace_all(body, "OFF_BOOT_PAGE", off_boot_page_js());
    replace_all(body, "WINDOW_OPERATIONS", window_operation_methods());
    // The quotes come with the value, so the template writes its placeholders bare.
    replace_all(body, "WINDOW_LABEL", json_quote(window_label));
    replace_all(body, "WEBVIEW_LABEL", json_quote(label));
    replace_all(body, "IPC_BINDING", json_quote(ipc_binding));
    // The function wrapper makes the template's early return legal and keeps its constants out of
    // the page's global scope. That return matters when the script runs twice in a document:
    // __TW__ is not configurable, so defining it again would throw.
    return "(function(){" + body + "})();";
}

// The payload is inserted as a JavaScript expression, so handlers get a ready value without
// parsing. Event saved with payload {"n":1} from main ends in
// __dispatch("saved",{"n":1},"main",...). The leading check makes the script do nothing in a
// document without the bridge. On the page, dispatch walks a copy of the handlers, so one may
// unlisten while running, and one that throws is logged without stopping the rest.
std::string dispatch_script(const std::string& name, const Json& payload, const std::string& source,
                            const std::string& source_origin) {
    return "window.__TW__&&window.__TW__.__dispatch(" + json_quote(name) + "," + boost::json::serialize(payload) + "," +
           json_quote(source) + "," + json_quote(source_origin) + ")";
}

// A function expression for the caller to apply to its arguments. The id must be passed as a
// number: waiting is a Map with numeric keys, so "1" would not find call 1. With a non-empty url
// the text is ignored and the body is fetched, and ok still decides between resolve and reject.
std::string_view binding_answer_function() {
    return "function(id,ok,text,url){window.__TW__&&window.__TW__.__answer(id,ok,text,url)}";
}

// Nothing is queued here: the event reaches just the handlers registered in the document when the
// script runs.
void WebviewBackend::deliver(const std::string& name, const Json& payload, const std::string& source,
                             const std::string& source_origin) {
    evaluate(dispatch_script(name, payload, source, source_origin), nullptr);
}

// Muting by media control: every media element (present or added later) follows the flag, and
// Web Audio contexts are suspended while muted.
std::string mute_script() {
    // Installs __TW_MUTE__(flag) once per document, starting unmuted. The element's own muted
    // value is saved on the first mute only, so muting twice keeps it, and an element the page had
    // muted stays muted after unmuting. Play and volumechange don't bubble, hence the capturing
    // listeners. Setting muted back fires volumechange again, but the check on the element ends
    // that. Child frames are called in turn, and the catch skips those whose origin forbids
    // access.
    return R"JS((function(){
  if (window.__TW_MUTE__) return;
  const state = {muted: false, contexts: new Set()};
  const apply = (el) => { if (state.muted) { if (!el.__twSaved) { el.__twSaved = {muted: el.muted}; } el.muted = true; }
                          else if (el.__twSaved) { el.muted = el.__twSaved.muted; delete el.__twSaved; } };
  const all = () => document.querySelectorAll('audio,video').forEach(apply);
  document.addEventListener('play', (e) => { if (e.target instanceof HTMLMediaElement) apply(e.target); }, true);
  document.addEventListener('volumechange', (e) => {
    if (state.muted && e.target instanceof HTMLMediaElement && !e.target.muted) e.target.muted = true; }, true);
  const Ctx = window.AudioContext;
  if (Ctx) {
    window.AudioContext = function(...a) { const c = new Ctx(...a); state.contexts.add(c); if (state.muted) c.suspend(); return c; };
    window.AudioContext.prototype = Ctx.prototype;
  }
  Object.defineProperty(window, '__TW_MUTE__', {value: (m) => {
    state.muted = !!m; all();
    state.contexts.forEach((c) => { try { m ? c.suspend() : c.resume(); } catch (e) {} });
    for (let i = 0; i < window.frames.length; i++) { try { window.frames[i].__TW_MUTE__ && window.frames[i].__TW_MUTE__(m); } catch (e) {} }
    return state.muted;
  }});
})();)JS";
}

// Goes by the text after the last dot in the whole path: photo.PNG gives image/png, while
// app.js?v=1 gives the fallback, so a query must be removed beforehand.
std::string guess_content_type(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    // The table keys are lower case. The cast to unsigned char is needed because tolower is
    // undefined for negative values, which non-ASCII bytes can be.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"}, {"js", "text/javascript"},
        {"mjs", "text/javascript"},           {"css", "text/css"},                 {"json", "application/json"},
        {"png", "image/png"},                 {"jpg", "image/jpeg"},               {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                 {"webp", "image/webp"},              {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},              {"woff", "font/woff"},               {"woff2", "font/woff2"},
        {"mp4", "video/mp4"},                 {"webm", "video/webm"},              {"txt", "text/plain"}};
    // A path without a dot, or ending in one, leaves ext empty, which has no entry and so also
    // gets the generic binary type.
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace webview
