#pragma once
// The one way tests start a process. Each child leads a process group of its own, which is
// ended as a whole when its owner lets it go (`end_group`) and, for whatever is still
// registered, when the test process ends: by exit, a fatal signal or std::terminate. A child
// started from the main thread also dies with the test process when that is killed outright.
#include <filesystem>
#include <string>
#include <vector>
#include <sys/types.h>

namespace tw_test {

struct SpawnOptions {
    bool quiet = true;                  // stdout and stderr to /dev/null (else inherited)
    std::filesystem::path output;       // when set: stdout and stderr to this file (created, 0600)
    std::filesystem::path cwd;          // working folder of the child, when set
    std::vector<int> keep_fds;          // descriptors the child keeps open (e.g. Xvfb's -displayfd)
};

// Starts argv[0] (looked up on PATH); throws std::runtime_error when it cannot be started.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Kills what is left of the process group led by `pid` and forgets it.
void end_group(pid_t pid);

}  // namespace tw_test
