// The video page: shows what the application's "wp-cmd" commands ask for and reports time,
// readiness and log lines back as "wp-time", "wp-ready" and "wp-log".
(function () {
  'use strict';
  const tw = window.__TW__;
  const label = tw ? tw.window.label : '';
  const root = document.getElementById('root');
  const VIDEO = /\.(mp4|webm|mkv|flv|blv|avi|mov|m4v)(\?.*)?$/i;
  const MAX_RETRIES = 5;
  const state = { el: null, src: '', volume: 0, panscan: true, overlay: false, paused: false };

  function emit(name, payload) {
    if (!tw) return;
    try { tw.emit(name, payload).catch(function () {}); } catch (e) {}
  }
  function log(msg) { emit('wp-log', { label: label, msg: String(msg) }); }
  function time(duration, position) {
    emit('wp-time', { label: label, duration: duration, timePos: position, src: state.src });
  }
  // Gives up on the current source: the application ends the play. A later load of the same
  // source tries it afresh.
  function giveUp(src, why) {
    log('gave up: ' + why);
    emit('wp-time', { label: label, duration: -1, timePos: -1, src: src, error: why });
    if (state.src === src) state.src = '';
  }
  function isVideo(el) { return el instanceof HTMLVideoElement; }
  function fit(el) { el.className = state.panscan ? 'cover' : 'contain'; }

  // Paused: pause. Otherwise play; when autoplay is refused, play muted and unmute once it runs.
  function playRule(el) {
    if (!isVideo(el)) return;
    if (state.paused) { el.pause(); return; }
    let started;
    try { started = el.play(); } catch (e) { started = Promise.reject(e); }
    if (!started || !started.catch) return;
    started.catch(function () {
      if (state.el !== el || state.paused) return;
      el.muted = true;
      const again = el.play();
      if (again && again.then) again.then(function () { el.muted = state.volume === 0; }).catch(function () {});
    });
  }

  function dropCurrent() {
    const el = state.el;
    state.el = null;
    if (!el) return;
    if (isVideo(el)) {
      try { el.pause(); el.removeAttribute('src'); el.load(); } catch (e) {}
    }
    el.remove();
  }

  function makeVideo(src) {
    const v = document.createElement('video');
    v.id = 'media';
    v.src = src;
    v.autoplay = !state.paused;
    v.loop = true;
    v.muted = state.volume === 0;
    v.volume = Math.min(state.volume / 100, 1);
    v.playsInline = true;
    fit(v);
    let retries = 0;
    // A dropped element may still fire while it empties; only the current one reports.
    // A video whose picture the browser cannot decode (HEVC, for one) plays its sound, or
    // nothing, over a black screen: that is a failed play, not a playing one.
    const undecodable = function () {
      if (state.el !== v || state.src !== src) return;
      giveUp(src, 'the browser cannot decode this video (' + (v.videoWidth ? 'no frames' : 'no picture') + ')');
    };
    v.addEventListener('loadedmetadata', function () {
      if (state.el === v && v.videoWidth === 0) undecodable();
    });
    v.addEventListener('timeupdate', function () {
      if (state.el !== v) return;
      time(isFinite(v.duration) ? v.duration : -1, v.currentTime || 0);
      if (v.currentTime > 2 && typeof v.getVideoPlaybackQuality === 'function' &&
          v.getVideoPlaybackQuality().totalVideoFrames === 0) undecodable();
    });
    // Looping and seeking fire these again: each is logged once per load.
    const logged = {};
    const logOnce = function (name) {
      if (state.el !== v || logged[name]) return;
      logged[name] = true;
      log(name);
    };
    v.addEventListener('loadeddata', function () { logOnce('loadeddata'); });
    v.addEventListener('canplay', function () { logOnce('canplay'); });
    v.addEventListener('error', function () {
      if (state.el !== v) return;
      const code = v.error && typeof v.error.code === 'number' ? v.error.code : -1;
      log('media error code=' + code + ' retries=' + retries);
      time(-1, -1);
      if (state.el !== v || state.src !== src) return;
      if (retries >= MAX_RETRIES) { giveUp(src, 'media error code=' + code); return; }
      retries += 1;
      const delay = 300 * retries;
      log('retry ' + retries + ' in ' + delay + 'ms');
      setTimeout(function () {
        if (state.el !== v || state.src !== src) return;
        v.load();
        playRule(v);
      }, delay);
    });
    return v;
  }

  function makeImage(src) {
    const img = document.createElement('img');
    img.id = 'media';
    img.src = src;
    img.style.width = '100vw';
    img.style.height = '100vh';
    fit(img);
    img.addEventListener('error', function () { if (state.el === img && state.src === src) giveUp(src, 'image error'); });
    return img;
  }

  function load(c) {
    if ('paused' in c) state.paused = !!c.paused;
    const src = typeof c.src === 'string' ? c.src : '';
    if (!src) return;
    if (src === state.src && state.el) {
      playRule(state.el);
      return;
    }
    dropCurrent();
    if (typeof c.volume === 'number') state.volume = c.volume;
    if (typeof c.panscan === 'boolean') state.panscan = c.panscan;
    if (typeof c.overlayTime === 'boolean') clock(c.overlayTime);
    state.src = src;
    let decoded = src;
    try { decoded = decodeURI(src); } catch (e) {}
    if (VIDEO.test(decoded)) {
      const v = makeVideo(src);
      state.el = v;
      root.appendChild(v);
      playRule(v);
    } else {
      const img = makeImage(src);
      state.el = img;
      root.appendChild(img);
      time(-1, -1);
    }
  }

  function clockText() { return new Date().toLocaleTimeString('zh-CN', { hour12: false }); }
  function clock(on) {
    state.overlay = on;
    let el = document.getElementById('wp-clock');
    if (!on) {
      if (window.__wpClockTimer) clearInterval(window.__wpClockTimer);
      window.__wpClockTimer = null;
      if (el) el.remove();
      return;
    }
    if (el) { el.textContent = clockText(); return; }
    el = document.createElement('div');
    el.id = 'wp-clock';
    el.style.cssText = 'position:fixed;top:16px;right:24px;z-index:2147483647;pointer-events:none;color:#fff;' +
      'font-weight:bold;font-size:42px;font-family:"Microsoft YaHei",sans-serif;line-height:1.2;' +
      'text-shadow:0 0 4px #000,0 2px 6px rgba(0,0,0,.7);letter-spacing:1px';
    el.textContent = clockText();
    document.body.appendChild(el);
    if (window.__wpClockTimer) clearInterval(window.__wpClockTimer);
    window.__wpClockTimer = setInterval(function () {
      const c = document.getElementById('wp-clock');
      if (c) c.textContent = clockText();
    }, 500);
  }

  const actions = {
    load: load,
    paused: function (c) {
      state.paused = !!c.paused;
      if (state.el) playRule(state.el);
    },
    volume: function (c) {
      state.volume = typeof c.volume === 'number' ? c.volume : 0;
      if (isVideo(state.el)) {
        state.el.muted = state.volume === 0;
        state.el.volume = Math.min(state.volume / 100, 1);
      }
    },
    panscan: function (c) {
      state.panscan = !!c.panscan;
      if (state.el) fit(state.el);
    },
    seek: function (c) {
      const percent = typeof c.percent === 'number' ? c.percent : 0;
      const v = state.el;
      if (isVideo(v) && isFinite(v.duration) && v.duration > 0) v.currentTime = percent / 100 * v.duration;
    },
  };

  function onCommand(event) {
    let c = event && event.payload;
    if (typeof c === 'string') { try { c = JSON.parse(c); } catch (e) { return; } }
    if (!c || typeof c !== 'object') return;
    const act = actions[c.action];
    if (act) {
      try { act(c); } catch (e) { log('command ' + c.action + ' failed: ' + e); }
    }
  }

  window.__wpPlayer = state;
  if (!tw) return;
  tw.listen('wp-cmd', onCommand).then(function () {
    emit('wp-ready', { label: label });
  }).catch(function () {});
})();
