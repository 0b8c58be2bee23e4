// System tools are host programs: they get host paths and run outside the machine's process table.
#include "base/Text.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here because spawned tools inherit the host process's environment as is.
extern char** environ;

namespace platform {

// Only bare names count: anything with a slash is rejected, and each non-empty PATH entry is
// checked for an executable file of that name. An unset PATH finds nothing.
bool ToolExists(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return false;
    const char* path = std::getenv("PATH");
    for (const std::string& dir : base::Split(path ? path : "", ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Returns the tool's exit code, or -1 for a bad name, a failed pipe or spawn, a signal death or a
// failed wait. Each argument's host path, when it has one, is appended directly to its text.
int RunTool(const std::string& name, const std::vector<ToolArg>& args, const std::string& workDirectory,
            std::string* output) {
    if (name.empty() || name.find('/') != std::string::npos)
        return -1;
    std::vector<std::string> argStrings{name};
    for (const ToolArg& a : args)
        argStrings.push_back(a.windowsPath.empty() ? a.text : a.text + ToHostPath(a.windowsPath));
    const std::string hostDir = workDirectory.empty() ? std::string() : ToHostPath(workDirectory);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except where the dup2 actions place the
    // write end.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets /dev/null as stdin, and stdout and stderr share the pipe, so its output is
    // captured as one interleaved stream.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (!hostDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, hostDir.c_str());
    std::vector<char*> argv;
    for (const std::string& a : argStrings)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buffer[65536];
    // Output is drained before waitpid, so a child that fills the pipe cannot block forever.
    // Reading stops at end of file or on any error other than EINTR.
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (output)
            output->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Interrupted waits are retried. Any other wait failure gives -1 even though the output is
    // already collected.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace platform
