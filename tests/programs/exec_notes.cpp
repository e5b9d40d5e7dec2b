// Notes what it was started with (its signal mask, its ignored signals and its open descriptors)
// and then becomes the program it stands in for. A child that blocks or ignores signals and
// opens descriptors of its own at once (Chromium) cannot be looked at from outside in time.
//
// Environment: TW_EXEC_NOTES_DIR (the notes go to DIR/PID.notes), TW_EXEC_NOTES_PROGRAM.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int, char** argv) {
    const char* dir = std::getenv("TW_EXEC_NOTES_DIR");
    const char* program = std::getenv("TW_EXEC_NOTES_PROGRAM");
    if (!dir || !program) return 127;

    // Read before anything of ours is open.
    std::string status(8192, '\0');
    const int sf = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t got = sf >= 0 ? ::read(sf, status.data(), status.size()) : -1;
    if (sf >= 0) ::close(sf);
    status.resize(got > 0 ? static_cast<std::size_t>(got) : 0);

    std::string notes;
    for (const char* key : {"SigBlk:", "SigIgn:"}) {
        const auto at = status.find(key);
        if (at != std::string::npos) notes += status.substr(at, status.find('\n', at) - at) + "\n";
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd == own) continue;
            char target[4096] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            struct stat st {};
            if (n < 0 || ::fstat(fd, &st) != 0) continue;
            notes += "fd " + std::to_string(fd) + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                     " " + std::string(target, static_cast<std::size_t>(n)) + "\n";
        }
        ::closedir(d);
    }
    const std::string path = std::string(dir) + "/" + std::to_string(::getpid()) + ".notes";
    const std::string part = path + ".part";
    if (FILE* f = std::fopen(part.c_str(), "we")) {
        std::fputs(notes.c_str(), f);
        std::fclose(f);
        std::rename(part.c_str(), path.c_str());
    }
    argv[0] = const_cast<char*>(program);
    ::execv(program, argv);
    return 127;
}
