#pragma once
// Shared pieces of the update tests: archives written at test time by libarchive's writer
// (hostile names and links included), an update environment that records its events, and a
// client hook that sends the test hosts to loopback servers.
#include <filesystem>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/update/update_common.hpp"
#include "tests/support/temp_home.hpp"

namespace tw_test {

struct ArchiveEntry {
    enum class Type { file, dir, symlink } type = Type::file;
    std::string name;
    std::string data;  // a file's bytes, a link's target
    unsigned perm = 0644;  // a file's mode bits
};

enum class ArchiveKind { zip, seven_zip, tar_xz };
void write_archive(const std::filesystem::path& path, ArchiveKind kind, const std::vector<ArchiveEntry>& entries);

// Events as an UpdateEnv hands them out, in order.
class EventLog {
public:
    void add(std::string_view name, boost::json::value payload);
    std::vector<boost::json::value> of(std::string_view name) const;
    std::vector<std::string> states(std::string_view name) const;  // the "state" of each
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, boost::json::value>> events_;
};

// An environment over `data` with `app_url`; events go to `log`; uiActive and quit are recorded.
struct RecordedEnv {
    EventLog log;
    std::string app_url;
    std::string mpv_url;
    std::vector<bool> ui_active;
    int quits = 0;
    std::mutex mutex;
    tirvane_wallpaper_lib::update::UpdateEnv env(const std::filesystem::path& data);
};

// Sends the hosts of `entries` ("HOST:PORT:127.0.0.1:PORT") to the servers; `ca` for https.
// Cleared on destruction.
class ClientRoute {
public:
    ClientRoute(std::vector<std::string> entries, std::string ca = {});
    ~ClientRoute();
};

// An xdg-open first on the PATH that only notes what it was given; the PATH comes back on
// destruction.
class OpenerStandIn {
public:
    OpenerStandIn();
    ~OpenerStandIn();
    OpenerStandIn(const OpenerStandIn&) = delete;
    OpenerStandIn& operator=(const OpenerStandIn&) = delete;
    // The first argument of the next opening, waited for; empty when none came in time.
    std::string next_opened();

private:
    TempDir bin_{"tw-open-bin"};
    std::string old_path_;
};

// Whether `pid` still runs (a zombie has ended): the install's restarted program is nobody's child here.
bool process_running(pid_t pid);

}  // namespace tw_test
