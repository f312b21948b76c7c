#include "temporaries.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace skyloom::temporaries {

namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& noted() {
    static std::vector<std::string> paths;
    return paths;
}

// A signal the process was started with ignored (nohup, a shell's background
// job) stays ignored: once blocked, sigwait would take it all the same.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&set, sig);
    }
    return set;
}

}  // namespace

std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(lock()); }

void note(const std::string& path) { noted().push_back(path); }

void forget(const std::string& path) {
    std::vector<std::string>& paths = noted();
    if (const auto it = std::find(paths.begin(), paths.end(), path); it != paths.end()) paths.erase(it);
}

void stop_cleanly_on_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // The lock is never released: no temporary is created or renamed
        // after this, and the writer's own cleanup cannot race the exit.
        lock().lock();
        for (const std::string& p : noted()) ::unlink(p.c_str());
        _exit(128 + sig);
    }).detach();
}

}  // namespace skyloom::temporaries
