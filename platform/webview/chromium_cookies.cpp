// The profile's cookie store, read and changed over the pipe.
#include "platform/webview/chromium_internal.hpp"

namespace webview::chromium {

// Lists the cookies the browser holds and deletes one of them. Both go through with_session, so a
// call made before the page is ready waits in the view's queue, and one on a view that is gone, or
// goes while waiting, ends in an error. The listing is sent without a session and so asks the
// browser as a whole; the deletion is sent on the page's session. `done` gets the browser's error
// unchanged when a command fails.
void View::cookies(std::function<void(Result<std::vector<Cookie>>)> done) {
    with_session(
        [self = shared_from_this(), done](const std::string&) {
            self->browser->pipe->send("Storage.getCookies", {}, {}, [done](Result<json::object> r) {
                if (!r) return done(std::unexpected(r.error()));
                std::vector<Cookie> out;
                if (auto* list = r->if_contains("cookies"); list && list->is_array()) {
                    for (auto& c : list->as_array()) {
                        if (!c.is_object()) continue;
                        const auto& o = c.as_object();
                        Cookie k{str_of(o, "name"), str_of(o, "value"), str_of(o, "domain"), str_of(o, "path")};
                        // A field that is missing or of another type leaves the Cookie's own
                        // default in place.
                        if (auto* e = o.if_contains("expires"); e && e->is_number()) k.expires = e->to_number<double>();
                        if (auto* h = o.if_contains("httpOnly"); h && h->is_bool()) k.http_only = h->as_bool();
                        if (auto* s = o.if_contains("secure"); s && s->is_bool()) k.secure = s->as_bool();
                        out.push_back(std::move(k));
                    }
                }
                done(std::move(out));
            });
        },
        [done] { done(base::fail("the web view is gone")); });
}
void View::delete_cookie(const Cookie& c, std::function<void(Status)> done) {
    with_session(
        [self = shared_from_this(), c, done](const std::string& sid) {
            json::object p{{"name", c.name}};
            // An empty domain or path is left out, not sent as an empty string to match.
            if (!c.domain.empty()) p["domain"] = c.domain;
            if (!c.path.empty()) p["path"] = c.path;
            self->browser->pipe->send("Network.deleteCookies", std::move(p), sid, [done](Result<json::object> r) {
                if (!r) return done(std::unexpected(r.error()));
                done({});
            });
        },
        [done] { done(base::fail("the web view is gone")); });
}

}  // namespace webview::chromium
