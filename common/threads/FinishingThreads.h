#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace veltra::threads {

// Threads that each run one body and end by themselves: the finished ones are
// joined whenever the owner looks (reapFinished), the rest when it ends
// (joinAll). Not synchronised: the owner calls it under its own lock, and
// joins what takeAll handed it after releasing that lock.
class FinishingThreads {
public:
    // Throws std::system_error when no thread can be made.
    void start(std::function<void()> body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([body = std::move(body), done] {
                                body();
                                done->store(true);
                            }),
                            done});
    }

    void reapFinished() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Every thread, still running or not, for joining outside the owner's lock.
    FinishingThreads takeAll() {
        FinishingThreads all;
        all.threads_.swap(threads_);
        return all;
    }

    void joinAll() {
        for (auto& entry : threads_) {
            entry.thread.join();
        }
        threads_.clear();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Entry> threads_;
};

}  // namespace veltra::threads
