// An app with the single-instance guard on the in-process engine: the first instance writes every
// hand-over it gets to a file; a later launch hands its arguments over and ends.
// Usage: webview_single RUNTIME_DIR OUT_FILE [ARGS...]
#include <fstream>

#include "platform/webview/webview.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string out = argv[2];
    std::vector<std::string> args(argv + 3, argv + argc);
    webview::Builder b;
    b.engine(webview::EngineKind::Test).runtime_dir(argv[1]).args(args);
    b.single_instance([out](const webview::AppHandle&, std::vector<std::string> got, std::string cwd) {
        std::ofstream f(out, std::ios::app);
        for (auto& a : got) f << a << "\n";
        f << "cwd=" << cwd << "\n";
    });
    b.setup([out](const webview::AppHandle&) {
        std::ofstream(out + ".ready") << "ready";
        return webview::Status{};
    });
    webview::Context c;
    c.identifier = "test.single";
    auto app = b.build(c);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message().c_str());
        return 1;
    }
    return app->run([](const webview::AppHandle&, const webview::RunEvent& e) {
        if (e.kind == webview::RunEvent::Kind::ExitRequested && !e.code) e.prevent_exit();
    });
}
