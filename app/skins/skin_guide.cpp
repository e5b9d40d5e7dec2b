// The skin author's guide that get_custom_skin_doc answers.
#include "app/skins/skin_manifest.hpp"

namespace tirvane_wallpaper_lib {

std::string_view custom_skin_doc() {
    static constexpr std::string_view doc = R"md(# Making a TirvaneWallpaper skin

Paste this whole text to an AI assistant (or read it yourself) to have a skin made: a new look for the main window of TirvaneWallpaper.

## 1. The task

Deliver a complete, static front end for the main window: plain HTML, CSS and JavaScript, no build step, no framework that needs compiling, no files fetched from the internet. Give the whole file tree, every file complete (no "..." or "rest unchanged"). The user saves it as the folder `skins/<id>/` in the program's data folder and picks it under Settings → Appearance.

## 2. The hard contract

### Folder layout

```
skins/<id>/
  skin.json      required: the manifest
  index.html     the entry page (for an "app" skin)
  style.css      styles, scripts, images, fonts: any static files
  app.js
```

### skin.json

```json
{
  "id": "my-skin",
  "name": "My Skin",
  "version": "1.0.0",
  "author": "Your name",
  "description": "One line about the look",
  "type": "app",
  "entry": "index.html",
  "compat": 4
}
```

- `id`: not empty, at most 64 bytes, only letters, digits, `-`, `_` and `.`, not starting with `.`, and not `default` (reserved for the built-in interface). Use the folder name as the id: the folder name is what gets activated.
- `name`: required, shown in the skin list.
- `version`, `author`, `description`: free text.
- `type`: `"app"` or `"style"` (exact, lower case).
  - `"app"` replaces the whole interface with your pages; `entry` is the start page.
  - `"style"` keeps the built-in interface and lays one stylesheet over it; `entry` is that CSS file.
- `entry`: a path relative to the skin folder; no `..`, not starting with `/` or `\`. A sub-folder is fine (`pages/main.html`).
- `compat`: must be `4`.
- The file is UTF-8 JSON without a byte-order mark; a key may appear only once.

### Addresses

Your page is served at `http://skin.localhost/<id>/index.html`. Reference every resource relative to the page (`style.css`, `img/logo.png`), never with a leading `/`, which would leave your folder. The one exception is the page script, loaded in the page head:

```html
<script src="/_sdk/client.js"></script>
```

It defines the global `WallpaperClient`, your only way to talk to the program.

### Ending the splash

Call `WallpaperClient.shell.hideLoading()` once your page has loaded. It closes the splash window and shows the main window; calling it again is harmless. If you never call it, the program closes the splash by itself after about 5 seconds.

### Media

Wallpaper records carry `fileUrl` and `coverUrl` (addresses on `http://media.localhost/...`). Use them as they are in `<img src>` and `<video src>`; do not build file paths yourself.

### Reloading

The page script reloads your page when the program sends `refresh-page` (for example after you save a file of the skin). To handle it yourself, set this before loading the script:

```html
<script>window.WallpaperClientConfig = { skipAutoRefresh: true };</script>
```

and subscribe with `WallpaperClient.on('refresh-page', ...)`.

## 3. The client contract

`WallpaperClient` has `api`, `shell`, `win`, `types` and `on`.

- Every `api` call returns a promise of `{ error, data }`: `error` is null on success and holds the error text otherwise; calls never throw.
- Configuration is read and written one whole section at a time: `getConfig('Appearance')` gives the section object; change what you need and hand the complete object to `setConfig('Appearance', obj)`. Sections: `General`, `Appearance`, `Wallpaper`, `Update`.
- `on(name, callback)` listens to a back-end event and resolves to a stop function.
- `types` holds the number codes: `WallpaperType` (Img 1, AnimatedImg 2, Video 3, Web 4, Playlist 6), `Fit`, `VideoPlayer`, `PlayMode`, `WallpaperCoveredBehavior`, and `defaultSetting()`.
- `win` has `minimize()`, `toggleMaximize()`, `close()` and `startDragging()` for your own title bar.

## 4. Common calls and events

| Area | Calls |
|---|---|
| Library | `getWallpapers()`, `listFolders(dir)`, `createFolder(parent, name)`, `deleteWallpaper(w)`, `moveWallpaper(filePath, targetDir)` |
| Playback | `showWallpaper(w)`, `pauseWallpaper(screen)`, `resumeWallpaper(screen)`, `stopWallpaper(screen)`, `setVolume(volume, screen)` |
| Status | `getPlayingStatus()`, `getScreens()`, `getWallpaperTime(screen)` |
| Settings | `getConfig(key)`, `setConfig(key, value)`, `getRealThemeMode()` |
| Downloads | `downloadWallpaper(coverUrl, wallpaperUrl, meta)`, `getDownloadStatus()`, `getDownloadHistory()` |
| Skins | `listSkins()`, `setActiveSkin(id)`, `openSkinsFolder()` |
| System | `getVersion()`, `openUrl(url)`, `explore(path)`, `openLogFolder()`, `exitApp()` |

| Event | Advice |
|---|---|
| `playing-status-changed` | call `getPlayingStatus()` again and redraw the play state |
| `download-status-changed` | refresh the downloads view |
| `appearance-changed` | read `Appearance` again (theme, light or dark mode) |
| `refresh-page` | reload, or refresh your data when you set `skipAutoRefresh` |
| `navigate` | the payload's `path` names a page to show (for example `settings`) |
| `skins-changed` | list the skins again |
| `hub-session-changed` | the community sign-in changed |

## 5. What the interface must offer

1. First: browsing the library (covers, titles, types) and playback control (show on a screen, pause, resume, stop, volume).
2. Next: library management (folders, moving, deleting), downloads, settings (general, appearance with the skin list, wallpaper), an about page with the version, a title bar of your own (the window has no system frame: draggable area, minimize, maximize, close), and the community page.
3. Last: anything extra you like.

The window's close button calls `WallpaperClient.win.close()`; the program then hides the window to the tray instead of quitting.

## 6. Development notes

- Saved files of the active skin reload the main window after about half a second; editing `skin.json` re-applies the skin.
- Opened straight from disk (no `WallpaperClient` bridge), `WallpaperClient.api.isRunningInClient()` is false; show sample data then (a demo mode), so the look can be checked in any browser.
- An invalid `skin.json` or a missing entry file marks the skin unusable in the skin list; if the active skin breaks, the main window falls back to the built-in interface by itself.

## 7. A minimal skeleton

`skin.json` as above, then `index.html`:

```html
<!doctype html>
<html>
<head>
  <meta charset="utf-8">
  <link rel="stylesheet" href="style.css">
  <script src="/_sdk/client.js"></script>
</head>
<body>
  <h1>My Skin</h1>
  <ul id="list"></ul>
  <script src="app.js"></script>
</body>
</html>
```

`style.css`:

```css
body { font-family: sans-serif; background: #18181b; color: #e4e4e7; }
li { cursor: pointer; margin: 4px 0; }
```

`app.js`:

```js
(async function () {
  const api = WallpaperClient.api;
  const list = document.getElementById('list');
  const r = await api.getWallpapers();
  for (const w of r.data || []) {
    const li = document.createElement('li');
    li.textContent = (w.meta && w.meta.title) || w.fileName;
    li.onclick = () => api.showWallpaper(w);
    list.appendChild(li);
  }
  document.body.dataset.count = String(list.children.length);
  WallpaperClient.shell.hideLoading();
})();
```

Deliver the skin again in this form: the folder name, then every file with its path and its complete content.
)md";
    return doc;
}

}  // namespace tirvane_wallpaper_lib
