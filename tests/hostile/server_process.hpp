#pragma once

// The hostile test server as a child process: started with options, stopped with SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

class ServerProcess {
  public:
    /// Starts HOSTILE_SERVER_PATH with `options` and waits until it listens.
    explicit ServerProcess(const std::vector<std::string>& options) {
        int output[2];
        if (::pipe(output) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> arguments{HOSTILE_SERVER_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // A test that dies must not leave its server behind.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(output[1], STDOUT_FILENO);
            ::close(output[0]);
            ::close(output[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        output_ = output[0];
        port_ = read_port();
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    ~ServerProcess() {
        if (pid_ > 0) {
            stop();
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    pid_t pid() const { return pid_; }
    unsigned short port() const { return port_; }
    /// The TLS server's port, when it was started with one; 0 otherwise.
    unsigned short tls_port() const { return tls_port_; }

    /// Asks the server to stop and returns its exit status, or 128 + the signal that ended it.
    /// A server that does not stop within `grace` is killed.
    int stop(std::chrono::seconds grace = std::chrono::seconds(30)) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    // The first line on its standard output is "port <n>". Sanitizer builds start slowly.
    unsigned short read_port() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{output_, POLLIN, 0};
            char byte = 0;
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
                ::read(output_, &byte, 1) != 1) {
                stop();
                throw std::runtime_error("hostile server did not start: " + line);
            }
            line += byte;
        }
        if (line.rfind("port ", 0) != 0) {
            stop();
            throw std::runtime_error("hostile server said: " + line);
        }
        std::size_t parsed = 0;
        const auto port = static_cast<unsigned short>(std::stoul(line.substr(5), &parsed));
        const std::string rest = line.substr(5 + parsed);
        if (rest.find_first_of("0123456789") != std::string::npos) {
            tls_port_ = static_cast<unsigned short>(std::stoul(rest));
        }
        return port;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    unsigned short port_ = 0;
    unsigned short tls_port_ = 0;
};

}  // namespace hostile
