#pragma once
// A private HOME and XDG folders for one test, removed afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tw_test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data_home() const { return root_ / "home/.local/share"; }
    std::filesystem::path config_home() const { return root_ / "home/.config"; }
    std::filesystem::path runtime_dir() const { return root_ / "run"; }

private:
    void set(const char* name, const std::string& value);
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh empty folder below the system's temporary folder, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tw-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// Paths of the built tree and the sources.
std::filesystem::path build_dir();
std::filesystem::path source_dir();

}  // namespace tw_test
