/*
 * Turns message ids, counts and failure reasons into text in one of nine languages, from constant
 * tables. A caller first settles a language code: configured_language reads the stored one, and
 * cli_language normalises it or takes the system's. That code then goes to the lookup functions,
 * which compare codes exactly, so an unnormalised code may miss its language and read in English.
 * Messages are found by position, which ties the order of each row to the enums in the header. The
 * tables never change at run time, so the lookups need no locking.
 */
#include "app/control/cli_texts.hpp"

#include <array>
#include <utility>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/startup/cli.hpp"
#include "core/config/config.hpp"
#include "core/config/data_dir.hpp"
#include "platform/win/locale.hpp"

namespace tirvane_wallpaper_lib::control {

namespace {

// count_ stands last in both enums, so its value is the number of real entries: 23 texts and 5
// counts. A new id must go before it, or the arrays below are too short for that id.
constexpr std::size_t kTexts = static_cast<std::size_t>(CliText::count_);
constexpr std::size_t kCounts = static_cast<std::size_t>(CliCount::count_);

// One language's row. The enums' numeric values index both arrays, so only the order of the
// entries says which message is which.
struct LanguageTexts {
    std::string_view code;
    // A text left out in the middle moves the later ones up a place, and one left out at the end
    // leaves an empty view; both compile. Placeholders are filled from left to right, so a
    // translation must keep the order of the arguments: no_such_index gets the index first, then
    // the list's length.
    std::array<std::string_view, kTexts> texts;
    // The outer index is the CliCount, the inner one 0 for exactly one and 1 for any other number.
    // A language whose wording does not change with the number still fills both places, since
    // cli_count picks a place without looking at the language.
    std::array<std::array<std::string_view, 2>, kCounts> counts;  // one, other
};

// English has to stay first, because texts_of falls back to the front row. The "zh" row does a
// second job: cli_reason matches failures against its three reason texts, so these must stay equal
// to the strings control_client.cpp returns. The words play, list and volume stay untranslated,
// since run_command_word compares them as typed. The paused mark starts with a space because
// format_status_line puts it straight after the title. The size 9 must grow with a new row, or the
// table does not compile.
constexpr std::array<LanguageTexts, 9> kLanguages{{
    {"en",
     {"No TirvaneWallpaper instance is running ({})",
      "Start tirvane-wallpaper or tirvane-wallpaper --headless first",
      "Screens: {}",
      "Screens: {}, no wallpaper is playing",
      " (paused)",
      "(untitled)",
      "(the library is empty)",
      "There is no number {} (see list: {} items)",
      "Playing failed: {}",
      "Playing number {}",
      "Usage: play <number> (see list first)",
      "Usage: volume <0-100>",
      "Nothing is playing",
      "Every screen is paused already",
      "No screen is paused",
      "No playlist is playing",
      "Volume set to {}",
      "Volume set to {}; nothing is playing",
      "could not connect to the control pipe",
      "no answer in time",
      "the pipe was closed",
      "The running TirvaneWallpaper instance did not answer within {} seconds",
      "Talking to the running TirvaneWallpaper instance failed ({})"},
     {{{"Paused {} screen", "Paused {} screens"}, {"Resumed {} screen", "Resumed {} screens"}, {"Stopped {} screen", "Stopped {} screens"}, {"Next item on {} screen", "Next item on {} screens"}, {"Previous item on {} screen", "Previous item on {} screens"}}}},
    {"zh",
     {"无运行中的 TirvaneWallpaper 实例（{}）",
      "先运行 tirvane-wallpaper 或 tirvane-wallpaper --headless",
      "屏幕数: {}",
      "屏幕数: {}，当前无播放中的壁纸",
      " (已暂停)",
      "(无标题)",
      "(壁纸库为空)",
      "序号 {} 不存在（用 list 查看，共 {} 项）",
      "播放失败: {}",
      "已开始播放第 {} 项",
      "用法: play <序号>（先用 list 查看）",
      "用法: volume <0-100>",
      "当前无播放中的壁纸",
      "所有屏幕均已暂停",
      "没有已暂停的屏幕",
      "当前没有播放中的播放列表",
      "音量已设为 {}",
      "音量已设为 {}；当前无播放中的壁纸",
      "连接控制管道失败",
      "等待响应超时",
      "管道已关闭",
      "运行中的 TirvaneWallpaper 实例未在 {} 秒内应答",
      "与运行中的 TirvaneWallpaper 实例通信失败（{}）"},
     {{{"已暂停 {} 个屏幕", "已暂停 {} 个屏幕"}, {"已恢复 {} 个屏幕", "已恢复 {} 个屏幕"}, {"已停止 {} 个屏幕", "已停止 {} 个屏幕"}, {"{} 个屏幕已切换到下一项", "{} 个屏幕已切换到下一项"}, {"{} 个屏幕已切换到上一项", "{} 个屏幕已切换到上一项"}}}},
    {"zh-Hant",
     {"沒有執行中的 TirvaneWallpaper 執行個體（{}）",
      "請先執行 tirvane-wallpaper 或 tirvane-wallpaper --headless",
      "螢幕數: {}",
      "螢幕數: {}，目前沒有播放中的桌布",
      " (已暫停)",
      "(無標題)",
      "(桌布庫為空)",
      "序號 {} 不存在（用 list 查看，共 {} 項）",
      "播放失敗: {}",
      "已開始播放第 {} 項",
      "用法: play <序號>（先用 list 查看）",
      "用法: volume <0-100>",
      "目前沒有播放中的桌布",
      "所有螢幕均已暫停",
      "沒有已暫停的螢幕",
      "目前沒有播放中的播放清單",
      "音量已設為 {}",
      "音量已設為 {}；目前沒有播放中的桌布",
      "連線控制管道失敗",
      "等待回應逾時",
      "管道已關閉",
      "執行中的 TirvaneWallpaper 執行個體未在 {} 秒內回應",
      "與執行中的 TirvaneWallpaper 執行個體通訊失敗（{}）"},
     {{{"已暫停 {} 個螢幕", "已暫停 {} 個螢幕"}, {"已恢復 {} 個螢幕", "已恢復 {} 個螢幕"}, {"已停止 {} 個螢幕", "已停止 {} 個螢幕"}, {"{} 個螢幕已切換到下一項", "{} 個螢幕已切換到下一項"}, {"{} 個螢幕已切換到上一項", "{} 個螢幕已切換到上一項"}}}},
    {"de",
     {"Keine TirvaneWallpaper-Instanz läuft ({})",
      "Zuerst tirvane-wallpaper oder tirvane-wallpaper --headless starten",
      "Bildschirme: {}",
      "Bildschirme: {}, kein Hintergrund läuft",
      " (pausiert)",
      "(ohne Titel)",
      "(die Bibliothek ist leer)",
      "Die Nummer {} gibt es nicht (siehe list: {} Einträge)",
      "Wiedergabe fehlgeschlagen: {}",
      "Nummer {} wird abgespielt",
      "Aufruf: play <Nummer> (zuerst list ansehen)",
      "Aufruf: volume <0-100>",
      "Es läuft nichts",
      "Alle Bildschirme sind schon pausiert",
      "Kein Bildschirm ist pausiert",
      "Es läuft keine Playlist",
      "Lautstärke auf {} gesetzt",
      "Lautstärke auf {} gesetzt; es läuft nichts",
      "Verbindung zur Steuer-Pipe fehlgeschlagen",
      "keine Antwort in der Zeit",
      "die Pipe wurde geschlossen",
      "Die laufende TirvaneWallpaper-Instanz hat nicht innerhalb von {} Sekunden geantwortet",
      "Die Verbindung zur laufenden TirvaneWallpaper-Instanz ist fehlgeschlagen ({})"},
     {{{"{} Bildschirm pausiert", "{} Bildschirme pausiert"}, {"{} Bildschirm fortgesetzt", "{} Bildschirme fortgesetzt"}, {"{} Bildschirm gestoppt", "{} Bildschirme gestoppt"}, {"Nächster Eintrag auf {} Bildschirm", "Nächster Eintrag auf {} Bildschirmen"}, {"Vorheriger Eintrag auf {} Bildschirm", "Vorheriger Eintrag auf {} Bildschirmen"}}}},
    {"es",
     {"No hay ninguna instancia de TirvaneWallpaper en marcha ({})",
      "Inicie primero tirvane-wallpaper o tirvane-wallpaper --headless",
      "Pantallas: {}",
      "Pantallas: {}, no se reproduce ningún fondo",
      " (en pausa)",
      "(sin título)",
      "(la biblioteca está vacía)",
      "No existe el número {} (vea list: {} elementos)",
      "Error al reproducir: {}",
      "Reproduciendo el número {}",
      "Uso: play <número> (vea list primero)",
      "Uso: volume <0-100>",
      "No se reproduce nada",
      "Todas las pantallas ya están en pausa",
      "Ninguna pantalla está en pausa",
      "No se reproduce ninguna lista",
      "Volumen ajustado a {}",
      "Volumen ajustado a {}; no se reproduce nada",
      "no se pudo conectar con la tubería de control",
      "sin respuesta a tiempo",
      "la tubería se cerró",
      "La instancia de TirvaneWallpaper en marcha no respondió en {} segundos",
      "Falló la comunicación con la instancia de TirvaneWallpaper en marcha ({})"},
     {{{"{} pantalla en pausa", "{} pantallas en pausa"}, {"{} pantalla reanudada", "{} pantallas reanudadas"}, {"{} pantalla detenida", "{} pantallas detenidas"}, {"Elemento siguiente en {} pantalla", "Elemento siguiente en {} pantallas"}, {"Elemento anterior en {} pantalla", "Elemento anterior en {} pantallas"}}}},
    {"fr",
     {"Aucune instance de TirvaneWallpaper n'est lancée ({})",
      "Lancez d'abord tirvane-wallpaper ou tirvane-wallpaper --headless",
      "Écrans : {}",
      "Écrans : {}, aucun fond d'écran ne joue",
      " (en pause)",
      "(sans titre)",
      "(la bibliothèque est vide)",
      "Le numéro {} n'existe pas (voir list : {} éléments)",
      "Échec de la lecture : {}",
      "Lecture du numéro {}",
      "Usage : play <numéro> (voir list d'abord)",
      "Usage : volume <0-100>",
      "Rien ne joue",
      "Tous les écrans sont déjà en pause",
      "Aucun écran n'est en pause",
      "Aucune playlist ne joue",
      "Volume réglé à {}",
      "Volume réglé à {} ; rien ne joue",
      "connexion au canal de contrôle impossible",
      "pas de réponse à temps",
      "le canal a été fermé",
      "L'instance de TirvaneWallpaper en cours n'a pas répondu en {} secondes",
      "La communication avec l'instance de TirvaneWallpaper en cours a échoué ({})"},
     {{{"{} écran mis en pause", "{} écrans mis en pause"}, {"{} écran repris", "{} écrans repris"}, {"{} écran arrêté", "{} écrans arrêtés"}, {"Élément suivant sur {} écran", "Élément suivant sur {} écrans"}, {"Élément précédent sur {} écran", "Élément précédent sur {} écrans"}}}},
    {"ja",
     {"実行中の TirvaneWallpaper インスタンスがありません（{}）",
      "先に tirvane-wallpaper または tirvane-wallpaper --headless を起動してください",
      "画面数: {}",
      "画面数: {}、再生中の壁紙はありません",
      " (一時停止中)",
      "(無題)",
      "(ライブラリは空です)",
      "番号 {} はありません（list で確認、全 {} 件）",
      "再生に失敗しました: {}",
      "{} 番を再生しました",
      "使い方: play <番号>（先に list で確認）",
      "使い方: volume <0-100>",
      "再生中のものはありません",
      "すべての画面はすでに一時停止中です",
      "一時停止中の画面はありません",
      "再生中のプレイリストはありません",
      "音量を {} にしました",
      "音量を {} にしました（再生中のものはありません）",
      "制御パイプに接続できませんでした",
      "応答がタイムアウトしました",
      "パイプが閉じられました",
      "実行中の TirvaneWallpaper が {} 秒以内に応答しませんでした",
      "実行中の TirvaneWallpaper との通信に失敗しました（{}）"},
     {{{"{} 画面を一時停止しました", "{} 画面を一時停止しました"}, {"{} 画面を再開しました", "{} 画面を再開しました"}, {"{} 画面を停止しました", "{} 画面を停止しました"}, {"{} 画面で次の項目に進みました", "{} 画面で次の項目に進みました"}, {"{} 画面で前の項目に戻りました", "{} 画面で前の項目に戻りました"}}}},
    {"pt-BR",
     {"Nenhuma instância do TirvaneWallpaper está em execução ({})",
      "Inicie primeiro tirvane-wallpaper ou tirvane-wallpaper --headless",
      "Telas: {}",
      "Telas: {}, nenhum papel de parede em reprodução",
      " (pausado)",
      "(sem título)",
      "(a biblioteca está vazia)",
      "O número {} não existe (veja list: {} itens)",
      "Falha ao reproduzir: {}",
      "Reproduzindo o número {}",
      "Uso: play <número> (veja list primeiro)",
      "Uso: volume <0-100>",
      "Nada está em reprodução",
      "Todas as telas já estão pausadas",
      "Nenhuma tela está pausada",
      "Nenhuma playlist em reprodução",
      "Volume ajustado para {}",
      "Volume ajustado para {}; nada está em reprodução",
      "falha ao conectar ao pipe de controle",
      "sem resposta a tempo",
      "o pipe foi fechado",
      "A instância do TirvaneWallpaper em execução não respondeu em {} segundos",
      "A comunicação com a instância do TirvaneWallpaper em execução falhou ({})"},
     {{{"{} tela pausada", "{} telas pausadas"}, {"{} tela retomada", "{} telas retomadas"}, {"{} tela parada", "{} telas paradas"}, {"Próximo item em {} tela", "Próximo item em {} telas"}, {"Item anterior em {} tela", "Item anterior em {} telas"}}}},
    {"ru",
     {"Нет запущенного экземпляра TirvaneWallpaper ({})",
      "Сначала запустите tirvane-wallpaper или tirvane-wallpaper --headless",
      "Экранов: {}",
      "Экранов: {}, обои не воспроизводятся",
      " (на паузе)",
      "(без названия)",
      "(библиотека пуста)",
      "Номера {} нет (см. list, элементов: {})",
      "Не удалось воспроизвести: {}",
      "Воспроизводится номер {}",
      "Использование: play <номер> (сначала см. list)",
      "Использование: volume <0-100>",
      "Ничего не воспроизводится",
      "Все экраны уже на паузе",
      "Ни один экран не на паузе",
      "Плейлист не воспроизводится",
      "Громкость: {}",
      "Громкость: {}; ничего не воспроизводится",
      "не удалось подключиться к управляющему каналу",
      "нет ответа вовремя",
      "канал закрыт",
      "Запущенный экземпляр TirvaneWallpaper не ответил за {} с",
      "Не удалось связаться с запущенным экземпляром TirvaneWallpaper ({})"},
     {{{"Поставлено на паузу экранов: {}", "Поставлено на паузу экранов: {}"}, {"Возобновлено экранов: {}", "Возобновлено экранов: {}"}, {"Остановлено экранов: {}", "Остановлено экранов: {}"}, {"Следующий элемент на экранах: {}", "Следующий элемент на экранах: {}"}, {"Предыдущий элемент на экранах: {}", "Предыдущий элемент на экранах: {}"}}}},
}};

// Serves "en" and any code without its own help. run_command_word writes the help as it is and
// adds no line end, so the last line has to bring its own; the same holds for the texts in kHelps.
// The help is plain text, not built from the tables of command words, so a new word has to be
// added by hand in each language.
constexpr std::string_view kHelpEnglish =
    "TirvaneWallpaper command line\n"
    "\n"
    "Start:\n"
    "  (no arguments)            starts the interface\n"
    "  --headless                runs without a window (wallpapers, playlists, downloads; ui shows it)\n"
    "\n"
    "Control (the running instance):\n"
    "  status                    what plays on which screens\n"
    "  list                      the library, numbered from 0\n"
    "  play <number>             plays that wallpaper on every screen\n"
    "  pause | resume | stop     pauses / resumes / stops every screen\n"
    "  next | prev               the playlist's next / previous item\n"
    "  volume <0-100>            sets the volume\n"
    "  ui                        shows the main window (starts the program when none runs)\n"
    "  quit                      quits the program (keeping the wallpapers as configured)\n";

// The help in the other languages (Chinese is the original, English the fallback).
constexpr std::pair<std::string_view, std::string_view> kHelps[] = {
    {"zh-Hant",
     "TirvaneWallpaper 命令列\n"
     "\n"
     "啟動:\n"
     "  (無參數)                  啟動圖形介面\n"
     "  --headless                無視窗執行（桌布/播放清單/下載全功能，可隨時用 ui 喚起介面）\n"
     "\n"
     "控制（連線執行中的執行個體）:\n"
     "  status                    查看播放狀態\n"
     "  list                      列出桌布庫\n"
     "  play <序號>               播放指定桌布（全部螢幕）\n"
     "  pause | resume | stop     暫停 / 恢復 / 停止（所有螢幕）\n"
     "  next | prev               播放清單下一項 / 上一項\n"
     "  volume <0-100>            設定音量\n"
     "  ui                        喚起主視窗（無執行中的執行個體時啟動應用）\n"
     "  quit                      結束應用（依設定保留桌布）\n"},
    {"de",
     "TirvaneWallpaper Befehlszeile\n"
     "\n"
     "Start:\n"
     "  (ohne Argumente)          startet die Oberfläche\n"
     "  --headless                läuft ohne Fenster (Hintergründe, Playlists, Downloads; ui zeigt es)\n"
     "\n"
     "Steuerung (die laufende Instanz):\n"
     "  status                    was auf welchen Bildschirmen läuft\n"
     "  list                      die Bibliothek, ab 0 nummeriert\n"
     "  play <Nummer>             spielt diesen Hintergrund auf allen Bildschirmen\n"
     "  pause | resume | stop     pausiert / setzt fort / stoppt alle Bildschirme\n"
     "  next | prev               nächster / vorheriger Eintrag der Playlist\n"
     "  volume <0-100>            setzt die Lautstärke\n"
     "  ui                        zeigt das Hauptfenster (startet das Programm, wenn keins läuft)\n"
     "  quit                      beendet das Programm (behält die Hintergründe wie eingestellt)\n"},
    {"es",
     "Línea de órdenes de TirvaneWallpaper\n"
     "\n"
     "Inicio:\n"
     "  (sin argumentos)          abre la interfaz\n"
     "  --headless                funciona sin ventana (fondos, listas, descargas; ui la muestra)\n"
     "\n"
     "Control (la instancia en marcha):\n"
     "  status                    qué se reproduce en qué pantallas\n"
     "  list                      la biblioteca, numerada desde 0\n"
     "  play <número>             reproduce ese fondo en todas las pantallas\n"
     "  pause | resume | stop     pausa / reanuda / detiene todas las pantallas\n"
     "  next | prev               elemento siguiente / anterior de la lista\n"
     "  volume <0-100>            ajusta el volumen\n"
     "  ui                        muestra la ventana principal (inicia el programa si no hay ninguno)\n"
     "  quit                      cierra el programa (conserva los fondos según la configuración)\n"},
    {"fr",
     "Ligne de commande de TirvaneWallpaper\n"
     "\n"
     "Démarrage :\n"
     "  (sans argument)           ouvre l'interface\n"
     "  --headless                fonctionne sans fenêtre (fonds, playlists, téléchargements ; ui l'affiche)\n"
     "\n"
     "Contrôle (l'instance lancée) :\n"
     "  status                    ce qui joue sur quels écrans\n"
     "  list                      la bibliothèque, numérotée à partir de 0\n"
     "  play <numéro>             joue ce fond d'écran sur tous les écrans\n"
     "  pause | resume | stop     met en pause / reprend / arrête tous les écrans\n"
     "  next | prev               élément suivant / précédent de la playlist\n"
     "  volume <0-100>            règle le volume\n"
     "  ui                        affiche la fenêtre principale (lance le programme s'il ne tourne pas)\n"
     "  quit                      quitte le programme (garde les fonds selon les réglages)\n"},
    {"ja",
     "TirvaneWallpaper コマンドライン\n"
     "\n"
     "起動:\n"
     "  (引数なし)                画面を開く\n"
     "  --headless                ウィンドウなしで動作（壁紙・プレイリスト・ダウンロード。ui で画面を表示）\n"
     "\n"
     "操作（実行中のインスタンス）:\n"
     "  status                    どの画面で何を再生中か\n"
     "  list                      ライブラリ（0 から番号付き）\n"
     "  play <番号>               その壁紙をすべての画面で再生\n"
     "  pause | resume | stop     すべての画面を一時停止 / 再開 / 停止\n"
     "  next | prev               プレイリストの次 / 前の項目\n"
     "  volume <0-100>            音量を設定\n"
     "  ui                        メインウィンドウを表示（実行中でなければ起動）\n"
     "  quit                      終了（設定どおり壁紙を保持）\n"},
    {"pt-BR",
     "Linha de comando do TirvaneWallpaper\n"
     "\n"
     "Início:\n"
     "  (sem argumentos)          abre a interface\n"
     "  --headless                roda sem janela (papéis de parede, playlists, downloads; ui a mostra)\n"
     "\n"
     "Controle (a instância em execução):\n"
     "  status                    o que toca em quais telas\n"
     "  list                      a biblioteca, numerada a partir de 0\n"
     "  play <número>             toca esse papel de parede em todas as telas\n"
     "  pause | resume | stop     pausa / retoma / para todas as telas\n"
     "  next | prev               item seguinte / anterior da playlist\n"
     "  volume <0-100>            ajusta o volume\n"
     "  ui                        mostra a janela principal (inicia o programa se nenhum roda)\n"
     "  quit                      encerra o programa (mantém os papéis de parede conforme a configuração)\n"},
    {"ru",
     "Командная строка TirvaneWallpaper\n"
     "\n"
     "Запуск:\n"
     "  (без аргументов)          открывает интерфейс\n"
     "  --headless                работа без окна (обои, плейлисты, загрузки; ui показывает окно)\n"
     "\n"
     "Управление (запущенный экземпляр):\n"
     "  status                    что воспроизводится на каких экранах\n"
     "  list                      библиотека, нумерация с 0\n"
     "  play <номер>              воспроизводит эти обои на всех экранах\n"
     "  pause | resume | stop     пауза / продолжение / остановка на всех экранах\n"
     "  next | prev               следующий / предыдущий элемент плейлиста\n"
     "  volume <0-100>            задаёт громкость\n"
     "  ui                        показывает главное окно (запускает программу, если она не запущена)\n"
     "  quit                      закрывает программу (обои сохраняются согласно настройкам)\n"},
};

// Never fails: an unknown or empty code gives the front row, so callers can index the result
// without a check. "ja" stops at the seventh row, while "it" passes all nine and yields English.
// The reference points into the constant table and stays valid for the whole run.
const LanguageTexts& texts_of(std::string_view lang) {
    for (const auto& l : kLanguages)
        if (l.code == lang) return l;
    return kLanguages.front();
}

}  // namespace

// Returns the code as stored; normalising is left to cli_language. Each failure on the way ends in
// the same empty string: no config bytes, text that is not JSON, a root that is not an object, no
// "currentLan", or a value that is not a string. cli_language takes the empty string as no choice
// made and asks the system, so a damaged config shows up as a change of language, not as an error.
std::string configured_language(const std::filesystem::path& data) {
    auto text = wallpaper_core::read_config_bytes(wallpaper_core::config_file_path(data, "general"));
    if (!text) return {};
    // With an error code passed in, parse reports bad JSON through it; without one it would throw
    // out of this function.
    boost::system::error_code ec;
    const auto v = boost::json::parse(*text, ec);
    // After a parse error v holds nothing of the config, so o becomes null. The next lookup passes
    // the null on, which leaves a single test at the return.
    const auto* o = ec ? nullptr : v.if_object();
    const auto* lan = o ? o->if_contains("currentLan") : nullptr;
    // The string is copied out because v, which owns it, ends with this function.
    return lan && lan->is_string() ? std::string(lan->get_string()) : std::string();
}

// A configured code wins whenever it is not empty, and the system is asked only otherwise. Both
// ways pass through normalize_language, so the tables are searched with one spelling per language.
// The command functions in control_client.cpp call this with options.language and hand the result
// to the lookups below.
std::string cli_language(std::string_view configured) {
    if (!configured.empty()) return wallpaper_core::normalize_language(configured);
    // The system gives a numeric id, which has to become a code before it can be normalised like a
    // configured one.
    return wallpaper_core::normalize_language(wallpaper_core::language_from_langid(win::GetUserDefaultUILanguage()));
}

// Returns the raw pattern with any {} still in it; a caller with arguments passes it through
// fmt::format. id must be a real entry: count_ is one past the end of the array, and the index is
// not checked. The view refers to a string literal, so it can be kept without copying.
std::string_view cli_text(std::string_view lang, CliText id) { return texts_of(lang).texts[static_cast<std::size_t>(id)]; }

// Picks the form by number and writes the number into it. In English, n = 1 takes form 0 and gives
// "Paused 1 screen"; n = 3 takes form 1 and gives "Paused 3 screens". Zero is not one, so it also
// takes form 1: "Paused 0 screens". A language that needs more than two forms must word its text
// so that the number stands apart, as the Russian row does with a colon.
std::string cli_count(std::string_view lang, CliCount id, std::size_t n) {
    const auto& forms = texts_of(lang).counts[static_cast<std::size_t>(id)];
    // The pattern is chosen at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime. A table text with more placeholders than arguments would throw
    // fmt::format_error here.
    return fmt::format(fmt::runtime(forms[n == 1 ? 0 : 1]), n);
}

// Goes back from text to id: the reason is looked for among the "zh" texts, and the id found is
// looked up in lang. With lang "de", "等待响应超时" matches reason_timeout and comes back as "keine
// Antwort in der Zeit". An operating system's error text matches none and is returned unchanged.
std::string cli_reason(std::string_view lang, std::string_view reason) {
    // The client's own failures read in the person's language; any other reason as it came.
    const auto& zh = texts_of("zh").texts;
    // A new failure text of the client needs an id in this list as well as an entry in each
    // language's row; otherwise it is shown untranslated.
    for (auto id : {CliText::reason_connect, CliText::reason_timeout, CliText::reason_closed})
        if (zh[static_cast<std::size_t>(id)] == reason) return std::string(cli_text(lang, id));
    return std::string(reason);
}

// The help has its own lookup, apart from texts_of, so a language can have messages without having
// a help text. As there, the code must already be normalised.
std::string_view cli_help(std::string_view lang) {
    // Has to be asked for by name: kHelps has no "zh" entry, so without this line that language
    // would get the English help.
    if (lang == "zh") return kHelpText;
    for (const auto& [code, text] : kHelps)
        if (code == lang) return text;
    return kHelpEnglish;
}

}  // namespace tirvane_wallpaper_lib::control
