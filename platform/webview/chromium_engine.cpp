#include "platform/webview/internal.hpp"
namespace webview {
std::unique_ptr<Engine> make_chromium_engine(AppCore&) { return nullptr; }
}
