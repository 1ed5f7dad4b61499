#pragma once

#include "common/http/Server.h"
#include "common/http/engine/Io.h"
#include "common/threads/BriefMutex.h"
#include "common/threads/FinishingThreads.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace http::engine {

constexpr auto kIdleWorkerKept = 10s;
// Clients that are slow to send cost no thread at all. A busy
// keep-alive client is served fastest by a worker that waits on its socket
// (the kernel wakes that thread when the next request comes); one served
// through the loop costs two hand-offs between threads per request, which on
// a loaded machine is several times the cost of the request itself. So the
// bound is high enough for every client of a management API to be served
// directly, and still keeps a flood of busy connections from taking a
// thread each.
constexpr std::size_t kMaxWorkers = detail::kMaxEndpointThreads;
// How long a parked connection waits for its next request before it goes
// back to the loop. Parked, it holds no thread; a client that takes a moment
// (its own machine is busy, say) still comes back without the loop, which
// a host crowded with busy clients serves last.
constexpr auto kParkedGrace = 500ms;

// At most kMaxWorkers threads for endpoints, and the keep-alive connections
// between their requests. A finished job leaves its thread waiting a while
// for the next one, so steady traffic does not start a thread per request.
//
// A worker that has answered a keep-alive request waits a moment on that
// connection alone, while no other work is ready for a thread. When some is
// and no worker is free, it parks the connection here and takes that work.
// Free workers wait on every parked connection and on the queue of jobs at
// once, and whichever is ready first goes to one of them: so when more
// connections are busy than there are threads, they take turns in the order
// their requests came, passing from thread to thread without the loop, and
// none holds a thread for a session while others wait. A parked connection
// holds no thread; one that sends nothing within kParkedGrace goes back to
// the loop.
class WorkerPool {
public:
    class Parked {
    public:
        virtual ~Parked() = default;
        virtual int socketFd() const = 0;
        // On a worker: its next request is arriving.
        virtual void resume() = 0;
        // Nothing arrived within the grace, or the server is stopping.
        virtual void stayedQuiet() = 0;
    };

    WorkerPool()
        : epollFd_(epoll_create1(EPOLL_CLOEXEC)),
          jobsFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)),
          releaseFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          quietFd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
        for (auto [fd, tag] : {std::pair{jobsFd_, kJobsTag}, std::pair{releaseFd_, kReleaseTag},
                               std::pair{quietFd_, kQuietTag}}) {
            epoll_event ready{};
            ready.events = EPOLLIN;
            ready.data.u64 = tag;
            if (epollFd_ >= 0 && fd >= 0) {
                epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ready);
            }
        }
    }
    ~WorkerPool() {
        for (int fd : {epollFd_, jobsFd_, releaseFd_, quietFd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when there is no thread and none can be started.
    bool submit(std::function<void()> job) {
        if (epollFd_ < 0 || jobsFd_ < 0 || releaseFd_ < 0 || quietFd_ < 0) {
            return false;
        }
        std::unique_lock lock(mutex_);
        if (idle_ <= jobs_.size() && running_ < kMaxWorkers) {
            // Threads that ended are joined only here: looking at every
            // thread on every request would cost each request the pool's size.
            threads_.reapFinished();
            try {
                threads_.start([this] { work(); });
                ++running_;
            } catch (const std::system_error&) {
                if (running_ == 0) {
                    return false;
                }
            }
        }
        jobs_.push_back(std::move(job));
        updateCrowded();
        lock.unlock();
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(jobsFd_, &one, sizeof one);
        return true;
    }

    // Jobs wait for a thread, and none is free or can be started for them;
    // read without the lock.
    bool crowded() const { return crowded_; }

    // Readable while a job or a parked connection is ready for a thread.
    int readyFd() const { return epollFd_; }

    // A worker waits for work; read without the lock.
    bool anyIdle() const { return anyIdle_; }

    // No worker is free, and a connection is parked or a job waits; read
    // without the lock.
    bool othersMayWait() const { return !anyIdle_ && (parked_ > 0 || crowded_); }

    // On a worker: takes what is ready, if anything still is, to do as soon
    // as the job under way returns.
    bool takeReadyWork() {
        epoll_event event{};
        if (carried_ || epoll_wait(epollFd_, &event, 1, 0) != 1) {
            return false;
        }
        carried_ = event;
        return true;
    }

    // From a worker, after an answer. False, and nothing is kept, once the
    // pool releases its parked connections, or when the socket cannot be
    // watched.
    bool park(std::shared_ptr<Parked> parked) {
        std::lock_guard lock(mutex_);
        if (releasing_) {
            return false;
        }
        std::uint32_t index;
        if (freeSlots_.empty()) {
            index = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        } else {
            index = freeSlots_.back();
            freeSlots_.pop_back();
        }
        Slot& slot = slots_[index];
        ++slot.generation;
        epoll_event ready{};
        ready.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ready.data.u64 = (static_cast<std::uint64_t>(slot.generation) << 32) | index;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, parked->socketFd(), &ready) != 0) {
            freeSlots_.push_back(index);
            return false;
        }
        slot.parked = std::move(parked);
        ++parked_;
        auto until = Clock::now() + kParkedGrace;
        byAge_.push_back({index, slot.generation, until});
        if (byAge_.size() == 1) {
            armQuiet();
        }
        return true;
    }

    // Every parked connection goes back now, and none is parked any more:
    // the server is stopping.
    void releaseParked() {
        {
            std::lock_guard lock(mutex_);
            releasing_ = true;
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(releaseFd_, &one, sizeof one);
    }

    // Runs what is queued, then joins every thread.
    void shutdown() {
        veltra::threads::FinishingThreads threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads = threads_.takeAll();
        }
        // Readable for good: every waiting worker wakes, and ends once the queue is empty.
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(releaseFd_, &one, sizeof one);
        threads.joinAll();
    }

private:
    static constexpr std::uint64_t kJobsTag = ~std::uint64_t{0};
    static constexpr std::uint64_t kReleaseTag = ~std::uint64_t{0} - 1;
    static constexpr std::uint64_t kQuietTag = ~std::uint64_t{0} - 2;

    struct Slot {
        std::shared_ptr<Parked> parked;
        std::uint32_t generation = 0;
    };
    struct Aged {
        std::uint32_t index;
        std::uint32_t generation;
        Clock::time_point until;
    };

    void updateCrowded() {
        crowded_ = running_ >= kMaxWorkers && jobs_.size() > idle_;
        anyIdle_ = idle_ > 0;
    }

    // Under the lock: the parked connection of the slot, if it is still the
    // one the event was for, out of the slot and the poller.
    std::shared_ptr<Parked> unpark(std::uint32_t index, std::uint32_t generation) {
        if (index >= slots_.size() || slots_[index].generation != generation || !slots_[index].parked) {
            return nullptr;
        }
        auto parked = std::move(slots_[index].parked);
        --parked_;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, parked->socketFd(), nullptr);
        freeSlots_.push_back(index);
        return parked;
    }

    // Under the lock: the timer rings when the oldest parked connection's grace ends.
    void armQuiet() {
        itimerspec when{};
        if (!byAge_.empty()) {
            auto left = std::max<Clock::duration>(byAge_.front().until - Clock::now(), 1us);
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            when.it_value.tv_sec = seconds.count();
            when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count();
        }
        timerfd_settime(quietFd_, 0, &when, nullptr);
    }

    // The parked connections whose grace is over (all of them when
    // releasing) go back to the loop.
    void sendBackQuiet() {
        std::vector<std::shared_ptr<Parked>> quiet;
        {
            std::lock_guard lock(mutex_);
            auto now = Clock::now();
            while (!byAge_.empty() && (releasing_ || byAge_.front().until <= now)) {
                if (auto parked = unpark(byAge_.front().index, byAge_.front().generation)) {
                    quiet.push_back(std::move(parked));
                }
                byAge_.pop_front();
            }
            armQuiet();
        }
        for (auto& parked : quiet) {
            parked->stayedQuiet();
        }
    }

    void work() {
        auto idleSince = Clock::now();
        while (true) {
            epoll_event event{};
            int n = 1;
            if (carried_) {
                event = *carried_;
                carried_.reset();
            } else {
                {
                    std::lock_guard lock(mutex_);
                    ++idle_;
                    updateCrowded();
                }
                n = epoll_wait(epollFd_, &event, 1, millisUntil(idleSince + kIdleWorkerKept));
                std::lock_guard lock(mutex_);
                --idle_;
                updateCrowded();
            }
            if (n == 1 && event.data.u64 == kJobsTag) {
                std::uint64_t one;
                if (::read(jobsFd_, &one, sizeof one) == sizeof one) {
                    std::unique_lock lock(mutex_);
                    auto job = std::move(jobs_.front());
                    jobs_.pop_front();
                    updateCrowded();
                    lock.unlock();
                    job();
                    idleSince = Clock::now();
                }
                continue;
            }
            if (n == 1 && (event.data.u64 == kQuietTag || event.data.u64 == kReleaseTag)) {
                std::uint64_t count;
                std::unique_lock lock(mutex_);
                if (stopping_) {
                    // Left readable, so that every worker wakes to end.
                    if (jobs_.empty()) {
                        --running_;
                        updateCrowded();
                        return;
                    }
                    continue;
                }
                [[maybe_unused]] auto got = ::read(static_cast<int>(event.data.u64 == kQuietTag ? quietFd_ : releaseFd_),
                                                   &count, sizeof count);
                lock.unlock();
                sendBackQuiet();
                continue;
            }
            if (n == 1) {
                std::shared_ptr<Parked> parked;
                {
                    std::lock_guard lock(mutex_);
                    parked = unpark(static_cast<std::uint32_t>(event.data.u64),
                                    static_cast<std::uint32_t>(event.data.u64 >> 32));
                }
                if (parked) {
                    parked->resume();
                    idleSince = Clock::now();
                }
                continue;
            }
            std::lock_guard lock(mutex_);
            if (stopping_ ? jobs_.empty() : (n == 0 && Clock::now() - idleSince >= kIdleWorkerKept)) {
                --running_;
                updateCrowded();
                return;
            }
        }
    }

    int epollFd_;
    int jobsFd_;     // a semaphore: one count per queued job
    int releaseFd_;  // readable once the parked connections are to go back, and for good once the pool ends
    int quietFd_;    // rings when the oldest parked connection's grace ends
    veltra::threads::BriefMutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<bool> crowded_{false};
    std::atomic<bool> anyIdle_{false};
    std::atomic<std::size_t> parked_{0};
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
    std::deque<Aged> byAge_;  // parked connections, the one parked first first
    std::atomic<bool> releasing_{false};
    veltra::threads::FinishingThreads threads_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    static inline thread_local std::optional<epoll_event> carried_;  // taken while the worker had a job
};

}  // namespace http::engine
