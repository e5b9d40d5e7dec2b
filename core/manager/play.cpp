#include "core/manager/play.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "core/async/runtime.hpp"
#include "core/base_names.hpp"
#include "core/http/client.hpp"
#include "core/system/workerw.hpp"

namespace wallpaper_core::manager {

using library::Wallpaper;
using library::WallpaperType;

namespace {

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Takes one optional plus sign, then digits only. from_chars would read "12x" as 12 and stop, so
// the end pointer is checked too; "12x", "-5", "++5" and a value beyond 64 bits all give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Sticks at the largest 64-bit value on overflow, so an absurd hour count gives a very long
// duration and not a short one that wrapped round.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// One generator per thread, seeded at that thread's first draw, so threads share no generator
// state.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

bool overlay_clock(const Wallpaper& w) { return w.setting.overlay && w.setting.overlay->time; }

constexpr auto kPauseRetryPause = std::chrono::milliseconds(200);

// The types whose local file play_on_slot looks for before it touches the running player.
bool needs_media_file(WallpaperType t) {
    return t == WallpaperType::Img || t == WallpaperType::AnimatedImg || t == WallpaperType::Video ||
           t == WallpaperType::Web;
}

// An empty file path is passed over like a missing one, so that an item known only by its URL
// still gets a name.
std::string title_of(const Wallpaper& w) {
    if (!w.meta.title.empty()) return w.meta.title;
    if (w.file_path && !w.file_path->empty()) return path_text_lossy(w.file_path->filename());
    return w.file_url.value_or("");
}

}  // namespace

// "1:02:03" gives 3600 + 120 + 3 = 3723, and "1:30" gives 5400, as two numbers are hours and
// minutes. Since pieces that do not parse are dropped before counting, "1::30" is 5400 as well.
std::optional<std::uint64_t> parse_colon_numbers(std::string_view text) {
    text = trim(text);
    std::vector<std::uint64_t> numbers;
    while (true) {
        const auto colon = text.find(':');
        if (auto n = parse_u64(trim(text.substr(0, colon)))) numbers.push_back(*n);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (numbers.size() == 3) return sat_add(sat_add(sat_mul(numbers[0], 3600), sat_mul(numbers[1], 60)), numbers[2]);
    if (numbers.size() == 2) return sat_add(sat_mul(numbers[0], 3600), sat_mul(numbers[1], 60));
    return std::nullopt;
}

// The library and player enums are matched by number alone, so their values must stay in step.
player::EnginePtr choose_engine(const player::EngineRegistry& engines, library::VideoPlayer id) {
    return engines.by_video_player(static_cast<player::VideoPlayer>(id));
}

player::EnginePtr engine_by_name(const player::EngineRegistry& engines, std::string_view name) {
    return engines.by_name(name);
}

// A null engine, as for a plain image, gives false, so the caller stops the old player.
bool can_reuse_player(const player::EnginePtr& engine, const PlayerHandle& old, bool embed) {
    auto p = live_player(old);
    return engine && p && p->name() == engine->name() && p->embed_desktop() == embed;
}

bool is_playlist(const Wallpaper& w) { return w.meta.type == WallpaperType::Playlist; }

// The reference points into the argument, which must outlive it. With three entries a play index
// of 7 gives the last one; an empty playlist gives itself, which play_on_slot then refuses as a
// nested playlist.
const Wallpaper& current_item(const Wallpaper& w) {
    if (is_playlist(w) && !w.meta.wallpapers.empty())
        return w.meta.wallpapers[std::min<std::size_t>(w.meta.play_index, w.meta.wallpapers.size() - 1)];
    return w;
}

std::uint32_t next_play_index(std::uint32_t current, std::int32_t step, std::size_t count, bool random) {
    if (count == 0) return current;
    // A single entry takes the modulo path below: with current at 0 the redraw loop could never
    // find a different index.
    if (random && count > 1) {
        std::uniform_int_distribution<std::size_t> pick(0, count - 1);
        std::size_t i;
        do i = pick(rng());
        while (i == current);
        return static_cast<std::uint32_t>(i);
    }
    const auto n = static_cast<std::int64_t>(count);
    auto r = (static_cast<std::int64_t>(current) + step) % n;
    // The remainder takes the sign of the dividend: from entry 0 with step -1 and 5 entries it is
    // -1, and adding 5 gives entry 4.
    if (r < 0) r += n;
    return static_cast<std::uint32_t>(r);
}

// Under the Stop behavior coverage does not count as a pause, because the player is quit and later
// replayed instead.
bool effectively_paused(const ScreenSlot& slot, const ApiSettings& s) {
    return slot.paused_by_user || (slot.covered && s.covered_behavior == library::CoveredBehavior::Pause);
}

// The handle is taken by value, so the coroutine keeps its own hold on the player while quit is
// awaited.
Task<void> stop_slot_player(PlayerHandle handle) {
    if (auto p = live_player(handle)) co_await p->quit();
}

Task<Status> apply_pause_state(ScreenSlot& slot, const ApiSettings& s) {
    // Freezing needs both a wanted pause and a covered screen; a player paused by the user on a
    // visible screen is not frozen.
    const bool paused = effectively_paused(slot, s);
    auto p = live_player(slot.player);
    // With no live player there is nothing to confirm, so this counts as success and the failure
    // count starts afresh.
    if (!p) {
        slot.player_paused.reset();
        slot.pause_failures = 0;
        co_return Status{};
    }
    (void)co_await p->freeze(paused && slot.covered);
    Status r = co_await p->set_paused(paused);
    if (!r) {
        // A busy player may miss one request; a second one is cheap.
        co_await async::sleep_for(kPauseRetryPause);
        r = co_await p->set_paused(paused);
    }
    if (r) {
        if (slot.pause_failures > 0)
            log::info(kLogTarget, "screen {} {} applied after {} failed attempts", slot.screen_index,
                      paused ? "pause" : "resume", slot.pause_failures);
        slot.player_paused = paused;
        slot.pause_failures = 0;
        co_return r;
    }
    // The state becomes unknown and not the old value, so pause_state_pending stays true until a
    // later call succeeds.
    slot.player_paused.reset();
    // Only the first failed call in a row is logged here; the success that ends the row reports
    // how many there were. One failed call stands for two requests.
    if (slot.pause_failures++ == 0)
        log::warn(kLogTarget, "screen {} {} failed, trying again: {}", slot.screen_index, paused ? "pause" : "resume",
                  r.error().message());
    co_return r;
}

// An empty player_paused compares unequal to both true and false, so an unconfirmed state is
// pending whatever is wanted.
bool pause_state_pending(const ScreenSlot& slot, const ApiSettings& s) {
    return live_player(slot.player) && slot.player_paused != effectively_paused(slot, s);
}

Task<void> apply_settings_to_slot(ScreenSlot& slot, const ApiSettings& s) {
    slot.settings = s;
    if (auto p = live_player(slot.player)) (void)co_await p->set_volume_level(volume_for_screen(s, slot.screen_index));
    (void)co_await apply_pause_state(slot, s);
}

Task<Status> play_video(const player::EnginePtr& engine, ScreenSlot& slot, const Wallpaper& item,
                        const ApiSettings& s) {
    player::PlayMedia media{item.file_path.value_or(std::filesystem::path{}), item.file_url};
    if (media.path.empty() && !media.url) co_return fail("缺少媒体源");
    player::PlayOptions options;
    options.screen = slot.screen_index;
    // A slot that should be paused starts silent, as the pause is applied only after the start;
    // play_on_slot sets the real volume afterwards.
    options.volume = effectively_paused(slot, s) ? 0 : volume_for_screen(s, slot.screen_index);
    options.panscan = item.setting.is_pan_scan;
    options.hardware_decoding = item.setting.hardware_decoding;
    options.mouse_interaction = item.setting.enable_mouse_event;
    options.embed_desktop = item.setting.embed_desktop;
    options.overlay_clock = overlay_clock(item);
    log::info(kLogTarget, "play_video screen {} engine={} reuse_available={} file={} url={}", slot.screen_index,
              engine->name(), engine->is_available(), media.path.string(), media.url ? http::url_for_log(*media.url) : std::string("none"));

    // From here the slot holds no player until one has loaded or attached, so every failure below
    // returns with an empty handle.
    auto old = take_player(slot.player);
    if (auto p = live_player(old)) {
        // A player of the same engine is given the new media in place. If that load fails, or the
        // engine differs, the old player is quit before a new one is launched.
        if (p->name() == engine->name()) {
            auto loaded = co_await p->load(media, options);
            if (loaded) {
                (void)co_await p->set_panscan(options.panscan ? 1.0 : 0.0);
                (void)co_await p->set_volume_level(options.volume);
                slot.player = p;
                co_return Status{};
            }
            log::warn(kLogTarget, "screen {} engine {} reuse failed ({}), relaunching", slot.screen_index,
                      engine->name(), loaded.error().message());
        }
        co_await p->quit();
    }
    auto launched = co_await engine->launch(media, options);
    if (!launched) co_return fail(std::move(launched.error()));
    auto fresh = *launched;
    // The player's own error is fetched before quit, while the player can still be asked.
    if (auto attached = co_await fresh->attach(); !attached) {
        // A player that gave up on its file meanwhile failed the play, not the embedding.
        auto why = co_await fresh->play_error();
        co_await fresh->quit();
        if (why) co_return fail(std::move(*why));
        co_return failf("挂载到桌面失败: {}", attached.error().message());
    }
    slot.player = fresh;
    co_return Status{};
}

// Every refusal up to the file check returns with the slot's player untouched, and show_on_slot
// relies on that to put the old state back. A check that can refuse a play belongs before the
// first take_player.
Task<Status> play_on_slot(const PlayEnv& env, ScreenSlot& slot, const ApiSettings& s, bool revival) {
    if (!slot.wallpaper) co_return Status{};
    // Said at once: no player could be seen, and waiting for one would end in a time-out.
    if (auto reason = system::workerw::desktop_unavailable()) co_return fail(*reason);
    // Both are copies, so the item stays valid across the awaits below whatever happens to the
    // slot's wallpaper.
    const Wallpaper assigned = *slot.wallpaper;
    const Wallpaper item = current_item(assigned);
    const auto& engines = slot.engines ? *slot.engines : *env.engines;

    player::EnginePtr engine;
    switch (item.meta.type) {
        case WallpaperType::AnimatedImg:
        case WallpaperType::Video: {
            auto id = item.setting.video_player;
            if (id == library::VideoPlayer::Default_Player) id = s.default_video_player;
            engine = choose_engine(engines, id);
            if (!engine) co_return fail("无可用视频播放引擎");
            break;
        }
        case WallpaperType::Img:
            // An image needs an engine only to draw the clock over it; without a clock the engine
            // stays null and the desktop shows the file directly.
            if (overlay_clock(item)) {
                engine = choose_engine(engines, library::VideoPlayer::System_Player);
                if (!engine) co_return fail("无可用叠加渲染器");
            }
            break;
        case WallpaperType::Web:
            engine = engine_by_name(engines, "web");
            if (!engine) co_return fail("无可用 web 播放器");
            break;
        default: break;
    }
    // A file that is gone is refused before anything is stopped or started: no player could
    // show it, and one that tried would leave a black screen that claims to play.
    if (needs_media_file(item.meta.type) && item.file_path && !item.file_path->empty() && env.file_exists &&
        !env.file_exists(*item.file_path)) {
        auto missing = failf("文件不存在: {}", path_text_lossy(*item.file_path));
        log::error(kLogTarget, "screen {} play failed: {}", slot.screen_index, missing.error().message());
        co_return missing;
    }

    // A covered screen under Stop succeeds without starting anything. The assigned wallpaper stays
    // in the slot, from which apply_covered_policy replays it once the screen is uncovered.
    if (slot.covered && s.covered_behavior == library::CoveredBehavior::Stop) {
        co_await stop_slot_player(take_player(slot.player));
        slot.playing = item;
        slot.item_started.reset();
        slot.item_duration.reset();
        co_return Status{};
    }

    // The old handle leaves the slot here, so any later failure is one that has touched the
    // player.
    auto old = take_player(slot.player);
    const bool reuse = can_reuse_player(engine, old, item.setting.embed_desktop);
    slot.playing = item;
    slot.item_started = env.now();
    slot.item_duration.reset();

    Status result;
    switch (item.meta.type) {
        case WallpaperType::NotSupported:
            co_await stop_slot_player(std::move(old));
            result = fail("不支持的文件类型");
            break;
        case WallpaperType::Exe:
            co_await stop_slot_player(std::move(old));
            result = fail("exe 壁纸暂不支持");
            break;
        case WallpaperType::Playlist:
            co_await stop_slot_player(std::move(old));
            result = fail("嵌套播放列表不支持");
            break;
        case WallpaperType::Img:
            if (!engine) {
                if (!item.file_path) {
                    result = fail("缺少文件路径");
                } else {
                    auto before = env.desktop->set_wallpaper(item.file_path->string(), slot.screen_index,
                                                             static_cast<std::int32_t>(item.setting.fit));
                    if (before) {
                        // Only the first image saves what the desktop had. If images A and B
                        // follow each other, the second call returns A as the previous wallpaper,
                        // and saving that would lose the original.
                        if (!slot.img_restore && item.setting.keep_wallpaper) slot.img_restore = std::move(*before);
                        slot.player = ShownWithoutPlayer{};
                    } else {
                        result = failf("设置桌面壁纸失败: {}", before.error().message());
                    }
                }
                co_await stop_slot_player(std::move(old));
                break;
            }
            [[fallthrough]];
        default:
            // play_video looks for a reusable player in the slot, so the old handle goes back
            // there; otherwise it must be stopped before the slot is filled again.
            if (reuse)
                slot.player = std::move(old);
            else
                co_await stop_slot_player(std::move(old));
            result = co_await play_video(engine, slot, item, s);
            break;
    }

    if (!result) {
        log::error(kLogTarget, "screen {} play failed: {}", slot.screen_index, result.error().message());
        co_return result;
    }

    // A start that is no revival ends the streak; a revival replay leaves both fields to its
    // caller.
    if (!revival) {
        slot.revival_streak = 0;
        slot.revival_pending = false;
    }
    (void)co_await apply_pause_state(slot, s);
    if (auto p = live_player(slot.player)) (void)co_await p->set_volume_level(volume_for_screen(s, slot.screen_index));

    std::optional<std::uint64_t> duration;
    slot.duration_stand_in = false;
    if (slot.playing && slot.playing->setting.duration) duration = parse_colon_numbers(*slot.playing->setting.duration);
    // Only a playlist needs a length to move on, so a single wallpaper without a set duration
    // keeps none. The probe asks up to ten times, about two seconds of waiting at the default
    // delay, and then settles for 3600 seconds.
    if (!duration && slot.wallpaper && is_playlist(*slot.wallpaper)) {
        for (int attempt = 0; attempt < 10 && !duration; ++attempt) {
            if (auto p = live_player(slot.player)) duration = playing_duration(co_await p->playback_time());
            if (duration) break;
            co_await async::sleep_for(env.probe_delay);
        }
        if (!duration) {
            duration = 3600;
            // Only a live player can report a length later; an image shown without one keeps the
            // 3600 seconds.
            slot.duration_stand_in = static_cast<bool>(live_player(slot.player));
        }
    }
    slot.item_duration = duration;
    co_return Status{};
}

std::optional<std::uint64_t> playing_duration(const player::PlaybackTime& time) {
    // Written as a negation so that NaN is turned away along with zero and negative values.
    if (!(time.first > 0)) return std::nullopt;
    // The nearest whole second: a clip of 4.96 s is held for 5, not cut at 4.
    const double secs = std::max(std::round(time.first), 1.0);
    // The literal rounds to 2^64 as a double. Converting a value that large to the integer type is
    // undefined, so it is capped first.
    return secs >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(secs);
}

Task<void> refresh_stand_in_duration(ScreenSlot& slot) {
    if (!slot.duration_stand_in || !slot.item_duration) co_return;
    auto p = live_player(slot.player);
    if (!p) {
        slot.duration_stand_in = false;
        co_return;
    }
    if (auto d = playing_duration(co_await p->playback_time())) {
        log::info(kLogTarget, "screen {} item duration {} s", slot.screen_index, *d);
        slot.item_duration = d;
        slot.duration_stand_in = false;
    }
}

Task<Status> show_on_slot(const PlayEnv& env, Wallpaper wallpaper, ScreenSlot& slot, const ApiSettings& s) {
    // What the screen shows now: a show refused before it touched the player (a file that is
    // gone, no engine for it) leaves the screen as it was.
    ScreenSlot before = slot;
    slot.paused_by_user = false;
    slot.wallpaper = std::move(wallpaper);
    auto r = co_await play_on_slot(env, slot, s);
    // An unchanged, non-empty handle proves that the refusal came before the player was touched.
    // The copy then brings back the old wallpaper and the user's pause too. A slot whose handle
    // was already empty does not qualify and is cleared below.
    if (!r && before.wallpaper && !is_empty(before.player) && slot.player == before.player) {
        log::info(kLogTarget, "screen {} keeps what it showed", slot.screen_index);
        slot = std::move(before);
        co_return r;
    }
    if (!r) {
        slot.wallpaper.reset();
        slot.playing.reset();
        // The slot now says nothing plays; make it so, or an unlisted player would go on.
        co_await stop_slot_player(take_player(slot.player));
    }
    co_return r;
}

// The saved desktop wallpaper is moved out of the slot as it is restored, so a second stop does
// not restore it again.
Task<void> stop_slot(const PlayEnv& env, ScreenSlot& slot) {
    co_await stop_slot_player(take_player(slot.player));
    slot.revival_pending = false;
    // An empty saved path is restored too: the monitor had only the desktop's default before.
    if (auto restore = std::exchange(slot.img_restore, std::nullopt)) {
        log::info("wallpaper_core::system::syswallpaper", "restore desktop wallpaper: {} -> {}", restore->monitor_id,
                  restore->path);
        if (env.desktop && env.desktop->restore_wallpaper) (void)env.desktop->restore_wallpaper(*restore);
    }
    slot.wallpaper.reset();
    slot.playing.reset();
    slot.item_started.reset();
    slot.item_duration.reset();
}

Task<PlayFailure> give_up_play(const PlayEnv& env, ScreenSlot& slot, std::string error) {
    PlayFailure failure{slot.screen_index, {}, std::move(error)};
    // The title is read before stop_slot, which clears both the playing item and the assignment.
    if (slot.playing) failure.title = title_of(*slot.playing);
    else if (slot.wallpaper) failure.title = title_of(current_item(*slot.wallpaper));
    co_await stop_slot(env, slot);
    slot.player_paused.reset();
    co_return failure;
}

Task<std::optional<player::PlaybackTime>> slot_player_call(const PlayEnv& env, ScreenSlot& slot) {
    if (auto p = live_player(slot.player)) co_return co_await p->playback_time();
    // Without a player the position is the time since the start: an item of 60 seconds begun 12.5
    // seconds ago gives (60, 12.5). The elapsed time is not capped at the duration.
    if (slot.item_started && slot.item_duration) {
        const double elapsed = std::chrono::duration<double>(env.now() - *slot.item_started).count();
        co_return player::PlaybackTime{static_cast<double>(*slot.item_duration), elapsed};
    }
    co_return std::nullopt;
}

Task<bool> apply_covered_policy(const PlayEnv& env, ScreenSlot& slot, bool covered, const ApiSettings& s) {
    if (slot.covered == covered) co_return false;
    // The flag is set before anything else, because apply_pause_state and play_on_slot both read
    // it from the slot.
    slot.covered = covered;
    if (s.covered_behavior != library::CoveredBehavior::Stop) {
        (void)co_await apply_pause_state(slot, s);
    } else if (covered) {
        log::info(kLogTarget, "screen {} covered -> stop", slot.screen_index);
        co_await stop_slot_player(take_player(slot.player));
        slot.item_started.reset();
        slot.item_duration.reset();
    } else if (slot.wallpaper) {
        log::info(kLogTarget, "screen {} uncovered -> replay", slot.screen_index);
        (void)co_await play_on_slot(env, slot, s);
    }
    co_return true;
}

}  // namespace wallpaper_core::manager
