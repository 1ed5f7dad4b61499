#pragma once

// Test helper: the real linkvane program as a child process with its output
// (stdout and stderr) in a pipe. It is killed and reaped on every path out of a test.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lvtest {

using namespace std::chrono_literals;

class Linkvane {
public:
    explicit Linkvane(std::vector<std::string> environment) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string program = std::string(LV_BINARY_DIR) + "/bin/linkvane";
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::dup2(pipeFds[1], STDERR_FILENO);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        outputFd = pipeFds[0];
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
    }
    ~Linkvane() {
        if (pid > 0 && !exitStatus) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(outputFd);
    }
    Linkvane(const Linkvane&) = delete;
    Linkvane& operator=(const Linkvane&) = delete;

    // Reads output until `text` shows up, the program ends or the time is up.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !readSome(50ms)) {
                return output.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Waits for the end of the program; its wait status, or nothing after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exitStatus && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exitStatus = status;
                break;
            }
            readSome(5ms);
        }
        if (exitStatus) {
            while (readSome(0ms)) {
            }
        }
        return exitStatus;
    }

    void send(int signal) const { ::kill(pid, signal); }
    const std::string& text() const { return output; }

private:
    // False at the end of the output.
    bool readSome(std::chrono::milliseconds wait) {
        pollfd fd{outputFd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) {
            return !exitStatus;
        }
        char buffer[4096];
        const ssize_t got = ::read(outputFd, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        output.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid = -1;
    int outputFd = -1;
    std::string output;
    std::optional<int> exitStatus;
};

}  // namespace lvtest
