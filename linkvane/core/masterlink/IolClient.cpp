/*
 * Runs a co-processor for four IO-Link ports from one worker thread, which repeats iol_cycle() and
 * takes one queued task between passes of up to a hundred cycles. Callers on other threads queue a
 * task or call the library directly, then wait on a promise that the library's hooks fulfil from
 * inside a cycle. Process data goes another way: a hook stores the input in a shared image and
 * readProcessData() copies it out. start() has to succeed before requests are answered, and stop()
 * joins the worker and releases whoever still waits. When the link stays bad, the worker forgets
 * the ports, fails the waiting callers and restarts the co-processor until it answers. Where locks
 * nest, the library's mutex is taken before the image or slot lock.
 */
#include "linkvane/core/masterlink/IolClient.h"

#include "linkvane/core/masterlink/MasterLink.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <list>
#include <pthread.h>
#include <optional>
#include <tuple>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 4;
constexpr std::size_t kImageSize = 32;
// Size of the per-port write buffer; longer parameter data is refused before it is copied.
constexpr std::size_t kIsduWriteMax = 232;
// A queued task is taken once per pass, so it may wait 100 * 2 ms = 200 ms plus the time of the
// cycles themselves.
constexpr int kCyclesPerPass = 100;
constexpr auto kCyclePause = 2ms;
constexpr auto kResetPulse = 100ms;
// How often a waiting caller looks for a cancellation, and so roughly how late it notices one.
constexpr auto kWaitSlice = 5ms;
// A link that fails, reads all ones or is out of step on every port this long is lost.
constexpr auto kLossBound = 500ms;
// Pauses between attempts to start a lost co-processor anew: doubling up to the last.
constexpr auto kFirstRetryPause = 100ms;
constexpr auto kLastRetryPause = 2s;
// Limits one restart attempt. When it runs out, recover() pauses and tries again.
constexpr auto kRestartReadyBound = 2s;
// After a timed-out request the co-processor may still deliver the aborted one's
// result; the next request on the port waits this long for it (or until it came),
// so that it never takes that result for its own.
constexpr auto kStaleAnswerDrain = 500ms;

using IsduAnswer = std::pair<IolErrorCodeParam, std::vector<std::uint8_t>>;
using Identity = std::tuple<IolPortMode, std::uint16_t, std::uint32_t>;

// Callers waiting for the same kind of answer. One answer serves everyone in the list at that
// moment, so two callers asking at once may both be released by the first result.
template <typename T>
struct WaiterList {
    std::mutex mutex;
    // Shared ownership lets a caller give up and leave while fulfilAll() still holds its promise.
    std::list<std::shared_ptr<std::promise<T>>> waiters;

    void add(const std::shared_ptr<std::promise<T>>& p) {
        std::lock_guard lock(mutex);
        waiters.push_back(p);
    }
    // Does nothing if fulfilAll() has already taken the promise, so a caller that timed out may
    // find its answer set after all.
    void remove(const std::shared_ptr<std::promise<T>>& p) {
        std::lock_guard lock(mutex);
        waiters.remove(p);
    }
    void fulfilAll(const T& value) {
        std::list<std::shared_ptr<std::promise<T>>> taken;
        {
            std::lock_guard lock(mutex);
            // Swapping the list out under the lock gives each promise to exactly one call, since
            // setting a promise twice would throw. The values are set after the lock is released,
            // so woken callers do not run into it.
            taken.swap(waiters);
        }
        for (auto& p : taken) p->set_value(value);
    }
};

// One ISDU direction of a port: the promise of the request under way, set only
// once the request is queued, and the drain state after a time-out.
struct IsduSlot {
    std::mutex mutex;
    std::shared_ptr<std::promise<IsduAnswer>> promise;
    // True from an aborted request until its late answer came or `drainUntil` has passed.
    bool draining = false;
    Clock::time_point drainUntil{};

    // Called by the hooks: hands the answer to the waiting caller, or drops it.
    void deliver(IsduAnswer answer, int port, const char* what) {
        std::lock_guard lock(mutex);
        if (promise) {
            promise->set_value(std::move(answer));
            // Cleared at once, so that a second answer is dropped below instead of setting the
            // same promise again.
            promise.reset();
            return;
        }
        // An answer nobody waits for is taken as the late one, which ends the drain before its
        // time.
        if (draining) draining = false;
        spdlog::debug("IolClient - dropped a late ISDU {} answer on port {}", what, port);
    }
};

// Process-wide client state: the library calls its hooks without a client pointer.
struct Shared {
    // Guards the image arrays and the vendor and device ids. The modes, timeouts and last-read
    // flags are atomics and are used without it.
    std::mutex imageLock;
    std::array<std::array<std::uint8_t, kImageSize>, kPorts> image{};
    std::array<std::uint8_t, kPorts> imageLength{};
    std::array<bool, kPorts> imageValid{};
    // The port's last input came from an exchange that failed, or was the
    // all-ones image a lost co-processor leaves on the bus: the image keeps the
    // last good input, and nothing is to be published until good input comes.
    std::array<bool, kPorts> imageFromFailedExchange{};
    // What readProcessData last handed out, per port (the gatherer's thread only).
    std::array<std::atomic<bool>, kPorts> lastReadFromFailedExchange{};
    // Zero stands for "no device known"; readProcessData() reports such a port as not connected.
    std::array<std::uint16_t, kPorts> vendorId{};
    std::array<std::uint32_t, kPorts> deviceId{};
    // The two halves of the mode last requested through setPortMode(), stored before the
    // co-processor has confirmed it.
    std::array<std::atomic<std::uint8_t>, kPorts> pin4Mode{};
    std::array<std::atomic<std::uint8_t>, kPorts> pin2Mode{};
    std::array<IsduSlot, kPorts> readSlot;
    std::array<IsduSlot, kPorts> writeSlot;
    // Held for a whole ISDU request, so a port has one read or write under way at a time.
    std::array<std::mutex, kPorts> isduLock;
    std::array<WaiterList<std::uint8_t>, kPorts> portModeWaiters;
    std::array<WaiterList<Identity>, kPorts> identityWaiters;
    WaiterList<std::string> firmwareWaiters;
    std::array<std::array<std::uint8_t, 2048>, kPorts> storage{};
    // The library is given this buffer and not the caller's vector, which may be gone once the
    // caller has timed out.
    std::array<std::array<std::uint8_t, kIsduWriteMax>, kPorts> isduWriteBuffer{};
    std::atomic<std::uint32_t> writeTimeout{5000};
    std::atomic<std::uint32_t> readTimeout{5000};
};

Shared& shared() {
    // Built on first use, and the language makes that thread-safe. It is never replaced, so
    // references to it stay good for the life of the process.
    static Shared s;
    return s;
}

bool validPort(int port) { return port >= 0 && port < kPorts; }

// Keeps timeouts within 500 to 5500 ms: 100 becomes 500, 9000 becomes 5500 and 5000 stays.
std::uint32_t clampTimeout(std::uint32_t ms) { return std::min<std::uint32_t>(std::max<std::uint32_t>(ms, 500), 5500); }

std::string firmwareText(std::uint32_t value) {
    char digits[16];
    // Each hexadecimal digit is followed by a dot, the last one too: 0x113 becomes "1.1.3." and 0
    // becomes "0.". A 32-bit value has at most eight digits, so the buffer is large enough.
    std::snprintf(digits, sizeof digits, "%x", value);
    std::string text;
    for (const char* d = digits; *d; ++d) {
        text += *d;
        text += '.';
    }
    return text;
}

// ---- hooks (worker thread, inside iol_cycle) --------------------------------------

void onProcessDataIn(std::uint8_t port) {
    if (port >= kPorts) return;
    auto& s = shared();
    std::lock_guard lock(s.imageLock);
    // The library's mutex is recursive and held by the cycle that called this hook.
    const bool exchangeFailed = iol_failed_exchanges() != 0;
    // Starts as zeros, so bytes the device did not send are stored as 0 and not as leftovers of
    // longer input.
    std::array<std::uint8_t, kImageSize> input{};
    std::uint8_t length = kImageSize;
    const std::uint8_t r = iol_read_pd(port, &length, input.data());
    length = std::min<std::uint8_t>(length, kImageSize);
    // The length test is needed because all_of is true for an empty range.
    const bool allOnes = length > 0 && std::all_of(input.begin(), input.begin() + length,
                                                   [](std::uint8_t b) { return b == 0xFF; });
    // All ones with a good result is real data and is stored. With a bad result it is ignored if
    // the port had valid input before; otherwise it is stored and marked invalid.
    if (exchangeFailed || (allOnes && r != IOL_OK && s.imageValid[port])) {
        s.imageFromFailedExchange[port] = true;
        return;
    }
    s.image[port] = input;
    s.imageLength[port] = length;
    s.imageValid[port] = r == IOL_OK;
    s.imageFromFailedExchange[port] = false;
}

void onIdentity(std::uint8_t port, std::uint8_t mode, std::uint8_t, std::uint8_t, std::uint8_t, const std::uint8_t* id) {
    if (port >= kPorts) return;
    auto& s = shared();
    // The id bytes come most significant first, two for the vendor and three for the device: 01 02
    // 00 03 04 gives vendor 0x0102 = 258 and device 0x000304 = 772.
    const auto vendor = static_cast<std::uint16_t>(id[0] << 8 | id[1]);
    const std::uint32_t device = std::uint32_t{id[2]} << 16 | std::uint32_t{id[3]} << 8 | id[4];
    {
        std::lock_guard lock(s.imageLock);
        s.vendorId[port] = vendor;
        s.deviceId[port] = device;
    }
    // Runs after the image lock is released. It serves getPortMode() and readDeviceIds() alike,
    // whichever request or device event caused the answer.
    s.identityWaiters[port].fulfilAll(Identity{mode, vendor, device});
}

void onDeviceEvent(std::uint8_t index, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                   std::uint16_t code) {
    if (index >= kPorts) return;
    auto& s = shared();
    switch (code) {
    // Only asks for the identity; the ids are filled in later, when onIdentity() receives the
    // answer.
    case iolproto::kDeviceAppeared: iol_read_identity(index); break;
    case iolproto::kDeviceGone: {
        // Clearing the ids is enough to make readProcessData() answer false. The last image stays
        // in place.
        std::lock_guard lock(s.imageLock);
        s.vendorId[index] = 0;
        s.deviceId[index] = 0;
        break;
    }
    case iolproto::kDsUploadRequest:
        iol_ds_command(index, 3);
        iol_send_code2(index, 0, 9);
        break;
    case iolproto::kDsBlockRequest:
        s.storage[index].fill(0);
        iol_block_upload(index, static_cast<std::uint16_t>(s.storage[index].size()), s.storage[index].data());
        iol_send_code2(index, 0, 9);
        break;
    default: break;
    }
}

void onIsduReadDone(std::uint8_t port, std::uint8_t length, const std::uint8_t* data) {
    if (port >= kPorts) return;
    std::vector<std::uint8_t> bytes;
    // A null pointer or a length of 0 is a successful read without bytes.
    if (data && length) bytes.assign(data, data + length);
    shared().readSlot[port].deliver({0, std::move(bytes)}, port, "read");
}

void onIsduReadFailed(std::uint8_t port, std::uint8_t e1, std::uint8_t e2) {
    if (port >= kPorts) return;
    shared().readSlot[port].deliver({static_cast<std::uint8_t>(e1 | e2), {}}, port, "read");
}

void onIsduWriteDone(std::uint8_t port) {
    if (port >= kPorts) return;
    shared().writeSlot[port].deliver({0, {}}, port, "write");
}

void onIsduWriteFailed(std::uint8_t port, std::uint8_t e1, std::uint8_t e2) {
    if (port >= kPorts) return;
    shared().writeSlot[port].deliver({static_cast<std::uint8_t>(e1 | e2), {}}, port, "write");
}

void onPortConfigResult(std::uint8_t channel, std::uint8_t result) {
    std::this_thread::sleep_for(200us);
    if (channel >= kPorts) return;
    // The co-processor's own result code goes to the waiting setPortMode() calls of this port.
    shared().portModeWaiters[channel].fulfilAll(result);
}

void onFirmwareRevision(std::uint8_t, std::uint32_t value) { shared().firmwareWaiters.fulfilAll(firmwareText(value)); }

void onDsCommandResult(std::uint8_t port, std::uint8_t result) { std::printf("DS_CommandCon: %i, %i\n", port, result); }

void installHooks() {
    IolHooks h;
    h.onProcessDataIn = onProcessDataIn;
    h.onIdentity = onIdentity;
    h.onDeviceEvent = onDeviceEvent;
    h.onIsduReadDone = onIsduReadDone;
    h.onIsduReadFailed = onIsduReadFailed;
    h.onIsduWriteDone = onIsduWriteDone;
    h.onIsduWriteFailed = onIsduWriteFailed;
    h.onPortConfigResult = onPortConfigResult;
    h.onFirmwareRevision = onFirmwareRevision;
    h.onDsCommandResult = onDsCommandResult;
    h.onEventDropped = [](std::uint8_t port, std::uint8_t event) {
        spdlog::warn("IolClient - event ring full, event {} of port {} dropped", event, port);
    };
    iol_set_hooks(h);
}

}  // namespace

// The state belongs to the process and not to the object, so constructing a client also wipes the
// ports and timeouts of one that is already running.
IolClient::IolClient() { resetProcessWideState(); }

IolClient::~IolClient() {
    // Destroying a std::thread that is still joinable would end the process.
    if (worker.joinable()) stop();
    failPending();
}

void IolClient::resetProcessWideState() {
    auto& s = shared();
    {
        std::lock_guard lock(s.imageLock);
        for (auto& i : s.image) i.fill(0);
        // Until the first input arrives, a port therefore reads as 32 zero bytes that are marked
        // invalid.
        s.imageLength.fill(kImageSize);
        s.imageValid.fill(false);
        s.imageFromFailedExchange.fill(false);
        s.vendorId.fill(0);
        s.deviceId.fill(0);
    }
    for (int p = 0; p < kPorts; ++p) {
        s.lastReadFromFailedExchange[p] = false;
        s.pin4Mode[p] = 0;
        s.pin2Mode[p] = 0;
        for (auto* slot : {&s.readSlot[p], &s.writeSlot[p]}) {
            std::lock_guard lock(slot->mutex);
            slot->promise.reset();
            slot->draining = false;
        }
    }
    s.writeTimeout = 5000;
    s.readTimeout = 5000;
}

// Waiting callers use the check without a lock, so it has to be set before requests are running.
void IolClient::setCancelCheck(std::function<bool()> check) { cancelCheck = std::move(check); }

void IolClient::setStartTimeout(std::chrono::milliseconds timeout) { startTimeoutMs = timeout.count(); }

// Also true before start() and after the worker has ended, so such requests fail at once instead
// of waiting for their bound.
bool IolClient::cancelled() const { return !running.load(std::memory_order_acquire) || (cancelCheck && cancelCheck()); }

// Waits in slices of 5 ms and gives up on cancellation or at the deadline. A result that is ready
// wins even if the deadline has passed. After false the future is still usable, and the answer may
// yet arrive.
template <typename T>
bool IolClient::waitBounded(std::future<T>& future, std::chrono::milliseconds bound) const {
    const auto deadline = Clock::now() + bound;
    while (future.wait_for(kWaitSlice) != std::future_status::ready) {
        if (cancelled() || Clock::now() >= deadline) return false;
    }
    return true;
}

bool IolClient::start() {
    lost = false;
    // Set before the thread exists; otherwise awaitReady() would see a cancelled client and return
    // immediately.
    running.store(true, std::memory_order_release);
    // A promise can be answered once, so a start after a stop needs a new one.
    ready = std::promise<bool>();
    auto readyFuture = ready.get_future();
    // Installed before the worker begins, so that no answer from the first cycles is lost.
    installHooks();
    worker = std::thread(&IolClient::workerLoop, this);
    // get() is reached only when the future is ready, so it does not block. It yields false if the
    // worker ended before the co-processor was ready.
    const bool isReady = waitBounded(readyFuture, std::chrono::milliseconds(startTimeoutMs.load())) && readyFuture.get();
    if (isReady) return true;
    spdlog::error("IolClient::start() - the co-processor did not become ready");
    // Joins the worker, so no thread is left behind when start() returns false.
    stop();
    return false;
}

bool IolClient::stop() {
    running.store(false, std::memory_order_release);
    // The order matters: once the worker is joined it takes no more tasks and runs no more cycles,
    // and what is still queued or waiting can be failed.
    if (worker.joinable()) worker.join();
    failPending();
    return true;
}

void IolClient::workerLoop() {
    pthread_setname_np(pthread_self(), "IolClient");  // tells the thread apart in top and /proc
    readyAnswered = false;
    // An exception leaving a thread function would end the process, so it stops at this point and
    // becomes a failed start or a stopped client.
    try {
        driveCoprocessor();
    } catch (const std::exception& error) {
        spdlog::error("IolClient::workerLoop() - Exception: {}", error.what());
    }
    // Whoever waits for the start learns that it failed; later requests find no worker.
    running.store(false, std::memory_order_release);
    if (!readyAnswered) ready.set_value(false);
}

// Holds the reset line at 0 for 100 ms and then waits another 100 ms at 1, so a call blocks the
// worker for at least 200 ms.
void IolClient::resetPulse() {
    iol_set_reset(0);
    std::this_thread::sleep_for(kResetPulse);
    iol_set_reset(1);
    std::this_thread::sleep_for(kResetPulse);
}

bool IolClient::awaitReady(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    // State 0 on port 0 counts as "not ready". The cycles have to be driven from here, because the
    // worker is the thread that runs them and it is busy waiting.
    while (iol_port_state(0) == 0) {
        if (cancelled() || Clock::now() >= deadline) return false;
        iol_cycle();
        std::this_thread::sleep_for(kCyclePause);
    }
    return true;
}

void IolClient::driveCoprocessor() {
    iol_gpio_init();
    iol_set_boot0(0);
    resetPulse();
    iol_init();
    // start() bounds the wait: it stops the client when the co-processor is not ready in time.
    if (!awaitReady(std::chrono::hours(24))) return;
    // Set before the promise is answered, so that workerLoop() does not answer it a second time on
    // its way out.
    readyAnswered = true;
    ready.set_value(true);
    std::optional<Clock::time_point> unhealthySince;
    while (running.load(std::memory_order_acquire)) {
        std::optional<Task> task;
        {
            // The lock covers just the removal. The work runs without it, so callers can go on
            // queueing meanwhile.
            std::lock_guard lock(queueLock);
            if (!tasks.empty()) {
                task = std::move(tasks.front());
                tasks.pop_front();
            }
        }
        if (task) {
            try {
                if (!task->cancelled->load()) task->work();
            } catch (const std::exception& error) {
                spdlog::error("IolClient - a request failed: {}", error.what());
            }
            // Fulfilled for skipped and failed work too, or the caller would wait out its whole
            // bound. A finished task therefore does not mean that its work succeeded.
            task->done->set_value();
        }
        // A stop ends the pass at the next cycle rather than after all hundred.
        for (int i = 0; i < kCyclesPerPass && running.load(std::memory_order_acquire); ++i) {
            iol_cycle();
            std::this_thread::sleep_for(kCyclePause);
            if (!linkHealthy(unhealthySince)) {
                // Runs on this same thread, so queued tasks rest until the co-processor is back or
                // the client stops.
                recover();
                unhealthySince.reset();
                break;
            }
        }
    }
}

// True also covers a link that is bad but not yet lost. Trouble first seen at 0 ms and again at
// 300 ms is still accepted, and at 500 ms the answer is false. A single good cycle in between
// clears the start time, so the count begins anew.
bool IolClient::linkHealthy(std::optional<Clock::time_point>& unhealthySince) {
    if (iol_failed_exchanges() == 0 && !iol_all_ports_not_ready()) {
        unhealthySince.reset();
        return true;
    }
    const auto now = Clock::now();
    const Clock::time_point since = unhealthySince ? *unhealthySince : unhealthySince.emplace(now);
    return now - since < kLossBound;
}

// Leaves the image lengths and the port modes alone, unlike resetProcessWideState().
void IolClient::forgetPorts() {
    auto& s = shared();
    std::lock_guard lock(s.imageLock);
    for (auto& i : s.image) i.fill(0);
    s.imageValid.fill(false);
    s.imageFromFailedExchange.fill(false);
    s.vendorId.fill(0);
    s.deviceId.fill(0);
}

void IolClient::recover() {
    spdlog::error("IolClient - the co-processor stopped answering; its ports count as disconnected until it is back");
    // Set before the waiting callers are failed, so that new requests through runTask() and
    // isduRequest() are turned away first.
    lost = true;
    forgetPorts();
    // Queued tasks stay in the queue. They run after the restart unless their callers have given
    // up by then.
    failPending(false);
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetryPause);
    while (running.load(std::memory_order_acquire)) {
        if (iol_gpio_reopen()) {
            iol_set_boot0(0);
            resetPulse();
            if (iol_restart() && awaitReady(kRestartReadyBound)) {
                // Repeated because the cycles inside awaitReady() can already have stored input or
                // ids. It comes before `lost` is cleared, so readers do not see the ports as
                // connected with old values.
                forgetPorts();
                lost = false;
                ++restartCount;
                spdlog::info("IolClient - the co-processor answers again");
                return;
            }
        }
        const auto until = Clock::now() + pause;
        while (running.load(std::memory_order_acquire) && Clock::now() < until) std::this_thread::sleep_for(20ms);
        // The pauses run 100, 200, 400, 800, 1600 and then 2000 ms.
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRetryPause));
    }
}

void IolClient::failPending(bool tasksToo) {
    std::deque<Task> left;
    if (tasksToo) {
        std::lock_guard lock(queueLock);
        left.swap(tasks);
    }
    // These tasks are released without having run. setPortMode() notices, because its result still
    // holds kNotAnswered.
    for (auto& t : left) t.done->set_value();
    auto& s = shared();
    for (int p = 0; p < kPorts; ++p) {
        s.portModeWaiters[p].fulfilAll(kNotAnswered);
        s.identityWaiters[p].fulfilAll(Identity{0, 0, 0});
        // A slot's promise is answered and dropped under one lock, so a hook cannot answer it as
        // well.
        for (auto* slot : {&s.readSlot[p], &s.writeSlot[p]}) {
            std::lock_guard lock(slot->mutex);
            if (slot->promise) slot->promise->set_value({kNotAnswered, {}});
            slot->promise.reset();
        }
    }
    s.firmwareWaiters.fulfilAll(std::string());
}

// Returns true once the worker is done with the task, whether or not the work threw. On false the
// work may still be running, so `work` has to own whatever it touches and must not refer to the
// caller's variables.
bool IolClient::runTask(std::function<void()> work, std::chrono::milliseconds bound) {
    if (cancelled() || lost) return false;
    Task task{std::make_shared<std::promise<void>>(), std::move(work), std::make_shared<std::atomic<bool>>(false)};
    // The future is taken before the task is moved into the queue, after which `task` is no longer
    // usable.
    auto done = task.done->get_future();
    auto cancelFlag = task.cancelled;
    {
        std::lock_guard lock(queueLock);
        tasks.push_back(std::move(task));
    }
    if (waitBounded(done, bound)) return !cancelFlag->load();
    // The worker skips it if it has not taken it yet; the caller's variables may be gone.
    cancelFlag->store(true);
    return false;
}

std::uint8_t IolClient::setPortMode(int port, IolPortMode mode) {
    if (!validPort(port)) return IOL_BAD_ARGUMENT;
    auto& s = shared();
    auto waiter = std::make_shared<std::promise<std::uint8_t>>();
    auto answer = waiter->get_future();
    // Registered before the task is queued, since the hook may run before runTask() returns.
    s.portModeWaiters[port].add(waiter);
    // The low half is the pin 4 mode and the high half the pin 2 mode: 0x24 gives 4 and 2.
    s.pin4Mode[port] = mode & 0x0F;
    s.pin2Mode[port] = mode >> 4;

    // Shared with the task, which may still write the result after this call has timed out and
    // returned.
    auto libraryResult = std::make_shared<std::uint8_t>(kNotAnswered);
    // Used twice, once for the task to run and once for the answer, so a call can take up to
    // double the write timeout.
    const auto bound = std::chrono::milliseconds(s.writeTimeout.load());
    const bool ran = runTask(
        [libraryResult, port, mode] {
            std::uint8_t block[iolproto::kConfigBlockSize] = {};
            block[1] = mode;
            block[2] = 0x11;
            block[29] = 32;
            block[30] = 32;
            *libraryResult = iol_port_config(static_cast<std::uint8_t>(port), sizeof block, block);
        },
        bound);
    // When the library refused or did not get the request, no answer will follow, so the waiter
    // must not stay in the list.
    if (!ran || *libraryResult != IOL_OK) {
        s.portModeWaiters[port].remove(waiter);
        return ran ? *libraryResult : kNotAnswered;
    }
    if (!waitBounded(answer, bound)) {
        s.portModeWaiters[port].remove(waiter);
        // The hook may have taken the waiter just before the removal.
        return answer.wait_for(0s) == std::future_status::ready ? answer.get() : kNotAnswered;
    }
    return answer.get();
}

// Asks the co-processor instead of returning the stored mode. 0 is also the answer for a bad port,
// a refused task and a time-out.
IolPortMode IolClient::getPortMode(int port) {
    if (!validPort(port)) return 0;
    auto& s = shared();
    auto waiter = std::make_shared<std::promise<Identity>>();
    auto answer = waiter->get_future();
    s.identityWaiters[port].add(waiter);
    const auto bound = std::chrono::milliseconds(s.writeTimeout.load());
    if (!runTask([port] { iol_read_identity(static_cast<std::uint8_t>(port)); }, bound) || !waitBounded(answer, bound)) {
        s.identityWaiters[port].remove(waiter);
        return 0;
    }
    return std::get<0>(answer.get());
}

bool IolClient::readDeviceIds(int port, std::uint16_t& vendorId, std::uint32_t& deviceId) {
    // Cleared first, so the failing paths below do not leave old ids with the caller.
    vendorId = 0;
    deviceId = 0;
    if (!validPort(port) || cancelled()) return false;
    auto& s = shared();
    auto waiter = std::make_shared<std::promise<Identity>>();
    auto answer = waiter->get_future();
    s.identityWaiters[port].add(waiter);
    // Called on the caller's own thread instead of through the queue, so it does not wait for the
    // current pass to end.
    iol_read_identity(static_cast<std::uint8_t>(port));
    if (!waitBounded(answer, std::chrono::milliseconds(s.readTimeout.load()))) {
        s.identityWaiters[port].remove(waiter);
        return false;
    }
    const auto identity = answer.get();
    vendorId = std::get<1>(identity);
    deviceId = std::get<2>(identity);
    return true;
}

std::string IolClient::getFirmwareRevision() {
    if (cancelled()) return {};
    auto& s = shared();
    auto waiter = std::make_shared<std::promise<std::string>>();
    auto answer = waiter->get_future();
    s.firmwareWaiters.add(waiter);
    // A refused request skips the wait, since no answer would come. An empty string means "no
    // answer", because firmwareText() yields at least one digit and a dot.
    if (iol_read_firmware_revision(0) != IOL_OK ||
        !waitBounded(answer, std::chrono::milliseconds(s.readTimeout.load()))) {
        s.firmwareWaiters.remove(waiter);
        return {};
    }
    return answer.get();
}

bool IolClient::readProcessData(int port, std::vector<std::uint8_t>& data, std::uint16_t& vendorId,
                                std::uint32_t& deviceId, bool& valid) {
    if (!validPort(port)) return false;
    auto& s = shared();
    // Asked before the image lock: the cycle takes the library's mutex first and the image lock inside it.
    const bool linkFailing = iol_failed_exchanges() != 0;
    std::lock_guard lock(s.imageLock);
    // Copied even when the result is false; callers have to look at the return value and at
    // `valid` separately.
    data.assign(s.image[port].begin(), s.image[port].begin() + s.imageLength[port]);
    vendorId = s.vendorId[port];
    deviceId = s.deviceId[port];
    valid = s.imageValid[port];
    s.lastReadFromFailedExchange[port] = linkFailing || s.imageFromFailedExchange[port];
    // Connected means that the link is up, both ids are known and pin 4 was set to IO-Link. Valid
    // input alone is not enough.
    return !lost && vendorId != 0 && deviceId != 0 && s.pin4Mode[port] == iolproto::kPin4IoLink;
}

bool IolClient::lastReadFromFailedExchange(int port) const {
    return validPort(port) && shared().lastReadFromFailedExchange[port].load();
}

std::uint8_t IolClient::writeProcessData(int port, const std::vector<std::uint8_t>& data, bool valid) {
    if (!validPort(port)) return IOL_BAD_ARGUMENT;
    std::lock_guard lock(deviceLock);
    // The library sends only as many bytes as the device takes and answers 0
    // for the rest, also when the device takes none: more than that cannot
    // be written, and is refused rather than reported as done.
    std::uint8_t outLength = 0;
    if (iol_get_pd_lengths(static_cast<std::uint8_t>(port), nullptr, &outLength) != IOL_OK || data.size() > outLength) {
        return IOL_BAD_ARGUMENT;
    }
    // The size has been checked against an eight-bit length, so the cap of 255 changes nothing
    // that gets this far. For a device taking 2 bytes, 2 pass and 3 are refused.
    return iol_write_pd(static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(std::min<std::size_t>(data.size(), 255)),
                        data.data(), valid);
}

bool IolClient::readPin2(int port, bool& level) {
    level = false;
    if (!validPort(port)) return false;
    const std::uint8_t mode = shared().pin2Mode[port];
    if (mode != 1 && mode != 2) return false;
    std::lock_guard lock(deviceLock);
    // Each port has one bit: with levels 0b0100, port 2 reads as high and port 1 as low.
    level = (iol_read_pin2_levels() >> port) & 1;
    return true;
}

bool IolClient::writePin2(int port, bool level) {
    if (!validPort(port) || shared().pin2Mode[port] != 2) return false;
    std::lock_guard lock(deviceLock);
    // The outputs share one byte, so it is read, changed in one bit and written back under the
    // lock. From 0b0001, raising port 2 writes 0b0101 and leaves port 0 high.
    std::uint8_t mask = iol_read_pin2_levels();
    if (level) mask = static_cast<std::uint8_t>(mask | (1u << port));
    else mask = static_cast<std::uint8_t>(mask & ~(1u << port));
    iol_write_pin2_outputs(mask);
    // Success means that the level was read back from the pin. 21 looks with 5 ms after each give
    // it about 105 ms to follow.
    for (int look = 0; look < 21; ++look) {
        if (((iol_read_pin2_levels() >> port) & 1) == (level ? 1 : 0)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool IolClient::readPin4(int port, bool& level) {
    level = false;
    if (!validPort(port)) return false;
    const std::uint8_t mode = shared().pin4Mode[port];
    if (mode != iolproto::kPin4DigitalIn && mode != iolproto::kPin4DigitalOut) return false;
    std::lock_guard lock(deviceLock);
    auto& s = shared();
    std::lock_guard imageLock(s.imageLock);
    // A digital level arrives as the first byte of the port's process data, so this is the last
    // stored input and not a new reading.
    level = s.image[port][0] == 1;
    return true;
}

bool IolClient::writePin4(int port, bool level) {
    if (!validPort(port) || shared().pin4Mode[port] != iolproto::kPin4DigitalOut) return false;
    std::lock_guard lock(deviceLock);
    const std::uint8_t value = level ? 1 : 0;
    return iol_write_pd(static_cast<std::uint8_t>(port), 1, &value, true) == IOL_OK;
}

IolErrorCodeParam IolClient::isduRequest(int port, bool write, std::uint16_t index, std::uint8_t subindex,
                                         const std::vector<std::uint8_t>* writeData,
                                         std::vector<std::uint8_t>* readData) {
    auto& s = shared();
    // Kept through the wait and a possible abort, so a second request on the port finds the drain
    // state fully set.
    std::lock_guard isduLock(s.isduLock[port]);
    if (readData) readData->clear();
    if (cancelled() || lost) return kNotAnswered;
    IsduSlot& slot = write ? s.writeSlot[port] : s.readSlot[port];
    IsduSlot& other = write ? s.readSlot[port] : s.writeSlot[port];

    // Let a result of an aborted request arrive (and be dropped) before asking again.
    for (IsduSlot* drained : {&slot, &other}) {
        while (true) {
            {
                std::lock_guard lock(drained->mutex);
                // Ends when deliver() has dropped the late answer or when the time is up,
                // whichever comes first.
                if (!drained->draining || Clock::now() >= drained->drainUntil) {
                    drained->draining = false;
                    break;
                }
            }
            if (cancelled()) return kNotAnswered;
            std::this_thread::sleep_for(kWaitSlice);
        }
    }

    auto promise = std::make_shared<std::promise<IsduAnswer>>();
    auto answer = promise->get_future();
    {
        // Queue and arm under the library lock: no answer can be dispatched in between,
        // and an answer that arrived before belongs to someone else.
        std::lock_guard library(iol_library_mutex());
        std::uint8_t r = 0;
        if (write) {
            // Relies on writeRawParameter() having limited the size to that of the buffer.
            std::copy(writeData->begin(), writeData->end(), s.isduWriteBuffer[port].begin());
            r = iol_isdu_write(static_cast<std::uint8_t>(port), index, subindex,
                               static_cast<std::uint8_t>(writeData->size()), s.isduWriteBuffer[port].data());
        } else {
            r = iol_isdu_read(static_cast<std::uint8_t>(port), index, subindex);
        }
        // Leaves before the promise is placed in the slot, so a refused request has nothing to
        // undo.
        if (r != IOL_OK) return r;
        std::lock_guard lock(slot.mutex);
        slot.promise = promise;
    }

    const auto timeout = std::chrono::milliseconds(write ? s.writeTimeout.load() : s.readTimeout.load());
    if (!waitBounded(answer, timeout)) {
        // Library first and slot second, the order in which the hooks take them inside a cycle.
        // The reverse could deadlock with the worker.
        std::lock_guard library(iol_library_mutex());
        std::lock_guard lock(slot.mutex);
        // The answer may have come between the end of the wait and the locks. It is then used as
        // usual and nothing is aborted.
        if (answer.wait_for(0s) != std::future_status::ready) {
            iol_abort(static_cast<std::uint8_t>(port));
            // Without a promise in the slot, deliver() drops the late result instead of handing it
            // to the next request.
            slot.promise.reset();
            slot.draining = true;
            slot.drainUntil = Clock::now() + kStaleAnswerDrain;
            return kNotAnswered;
        }
    }
    auto [result, bytes] = answer.get();
    // The output was cleared at the start, so it stays empty after an error.
    if (result == IOL_OK && readData) *readData = std::move(bytes);
    return result;
}

IolErrorCodeParam IolClient::readRawParameter(int port, std::vector<std::uint8_t>& data, std::uint16_t index,
                                              std::uint8_t subindex) {
    data.clear();
    if (!validPort(port)) return IOL_BAD_ARGUMENT;
    return isduRequest(port, false, index, subindex, nullptr, &data);
}

IolErrorCodeParam IolClient::writeRawParameter(int port, const std::vector<std::uint8_t>& data, std::uint16_t index,
                                               std::uint8_t subindex) {
    // Checked here because the copy into the fixed buffer does not check it again.
    if (!validPort(port) || data.size() > kIsduWriteMax) return IOL_BAD_ARGUMENT;
    return isduRequest(port, true, index, subindex, &data, nullptr);
}

std::uint32_t IolClient::getWriteTimeout() { return shared().writeTimeout; }
// Applies to the whole process and lasts until the next client is constructed, which sets it back
// to 5000 ms.
void IolClient::setWriteTimeout(std::uint32_t ms) { shared().writeTimeout = clampTimeout(ms); }
std::uint32_t IolClient::getReadTimeout() { return shared().readTimeout; }
void IolClient::setReadTimeout(std::uint32_t ms) { shared().readTimeout = clampTimeout(ms); }

}  // namespace veltra::qevo
