/*
 * Gives tests throwaway folders and a private home, plus small file helpers that throw instead of
 * returning errors. The private home creates its folders first, then points HOME and the XDG
 * variables at them, and its destructor restores the environment before deleting the tree. The
 * environment belongs to the whole process, so two such homes must end in reverse order of
 * creation.
 */
#include "tests/support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tw_test {

namespace {
fs::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

TempHome::TempHome() : root_(make_temp_dir("tw-home")) {
    fs::create_directories(data_home());
    fs::create_directories(config_home());
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
    set("HOME", home().string());
    set("XDG_DATA_HOME", data_home().string());
    set("XDG_CONFIG_HOME", config_home().string());
    set("XDG_RUNTIME_DIR", runtime_dir().string());
    set("XDG_VIDEOS_DIR", (home() / "Videos").string());
}

TempHome::~TempHome() {
    for (auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void TempHome::set(const char* name, const std::string& value) {
    // Only the first change of a name saves the old value; a later one would save the test's own.
    // nullopt records that the variable was unset, so it is removed again at the end.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

fs::path build_dir() { return TW_BUILD_DIR; }
fs::path source_dir() { return TW_SOURCE_DIR; }

}  // namespace tw_test
