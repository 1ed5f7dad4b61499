#include "seriesfeed/BatchWriter.h"

#include "seriesfeed/LineProtocol.h"
#include "seriesfeed/Log.h"

#include "common/text/QuotedText.h"

#include <fmt/format.h>

#include <algorithm>

namespace seriesfeed::services {

BatchWriter::BatchWriter(std::shared_ptr<InfluxTransport> given, BatchSettings chosen)
    : transport(std::move(given)), settings(chosen) {
    sender = std::thread([this] { run(); });
}

BatchWriter::~BatchWriter() {
    close();
}

void BatchWriter::write(const std::vector<Measurement>& points) {
    // The lines are made before the lock is taken: the sender, back from a post, finds the
    // next batch ready instead of waiting for the receiver's encoding.
    std::vector<std::string> lines;
    lines.reserve(points.size());
    for (const Measurement& point : points) {
        EncodedLine line = encodeLine(point);
        if (!line.reason.empty()) {
            // The first of a kind in a second is told at once, with its measurement, field and reason.
            veltra::text::DropReport& report = !line.ok ? skippedPoints(line.problem) : partialPoints;
            report.count(1, fmt::format("point of {}: {}", veltra::text::cutForLog(point.Name, 128), line.reason));
            report.reportIfDue();
        }
        if (!line.ok) {
            lines.emplace_back();
            continue;
        }
        line.text += '\n';
        lines.push_back(std::move(line.text));
    }
    std::unique_lock lock(mutex);
    for (const std::string& line : lines) {
        if (line.empty()) {
            ++counters.skipped;
            continue;
        }
        room.wait(lock, [this] {
            return closing || failing || pendingPoints + currentPoints < settings.retry.maxBufferedPoints;
        });
        if (closing) {
            ++counters.dropped;
            log::error("1 points dropped: written after the writer was closed");
            continue;
        }
        if (currentPoints == 0) {
            currentDeadline = Clock::now() + settings.flushInterval;
            wake.notify_all();
        }
        current += line;
        if (++currentPoints >= settings.batchSize) {
            sealCurrent(Clock::now());
            wake.notify_all();
        }
    }
}

void BatchWriter::sealCurrent(Clock::time_point now) {
    if (currentPoints == 0) {
        return;
    }
    // While the database fails, room is made by giving up the oldest batches: the newest
    // data is the most useful. Otherwise `write` has waited for room already.
    while (failing && !pending.empty() && pendingPoints + currentPoints > settings.retry.maxBufferedPoints) {
        drop(pending.front(), "the retry buffer is full");
        pendingPoints -= pending.front().points;
        pending.pop_front();
    }
    // `made` is the time of sealing, so `maxTotal` leaves out the time the batch was open.
    // `nextTry` is now, so the first try needs no delay.
    pending.push_back(Batch{std::move(current), currentPoints, 0, now, now});
    pendingPoints += currentPoints;
    // A moved-from string has an unspecified value; clearing it makes sure the next batch starts
    // empty.
    current.clear();
    currentPoints = 0;
}

void BatchWriter::drop(const Batch& batch, const std::string& reason) {
    counters.dropped += batch.points;
    log::error("{} points dropped: {}", batch.points, reason);
}

bool BatchWriter::scheduleRetry(Batch& batch, Clock::time_point now, const std::string& error) {
    const RetryPolicy& policy = settings.retry;
    if (batch.retries >= policy.maxRetries) {
        drop(batch, "still failing after " + std::to_string(batch.retries) + " retries: " + error);
        return false;
    }
    // With the default policy the delays are 5, 10, 20, 40 and 80 s, and the sixth failure drops
    // the batch. The loop stops multiplying once `maxInterval` is reached, which also keeps the
    // delay from overflowing.
    auto delay = policy.firstInterval;
    for (int i = 0; i < batch.retries && delay < policy.maxInterval; ++i) {
        delay *= policy.base;
    }
    delay = std::min(delay, policy.maxInterval);
    // The coming delay counts as well. If each try takes 20 s to fail, the fifth ends at 175 s,
    // and 80 s more would pass the default 180 s, so the batch is dropped with one retry unused.
    if (now - batch.made + delay > policy.maxTotal) {
        drop(batch, "the retry time is spent: " + error);
        return false;
    }
    ++batch.retries;
    batch.nextTry = now + delay;
    log::warn("write of {} points failed ({}), retry {} in {} ms", batch.points, error, batch.retries,
              std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    return true;
}

void BatchWriter::run() {
    std::unique_lock lock(mutex);
    // Once a try fails while closing, the rest is given up without trying: shutdown must not wait on a dead peer.
    bool givingUp = false;
    while (true) {
        const auto now = Clock::now();
        if (currentPoints > 0 && (closing || now >= currentDeadline)) {
            sealCurrent(now);
        }
        if (pending.empty()) {
            if (closing) {
                break;
            }
            if (currentPoints == 0) {
                wake.wait(lock, [this] { return closing || currentPoints > 0 || !pending.empty(); });
            } else {
                wake.wait_until(lock, currentDeadline, [this] { return closing || !pending.empty(); });
            }
            continue;
        }
        if (!closing && now < pending.front().nextTry) {
            auto until = pending.front().nextTry;
            if (currentPoints > 0) {
                until = std::min(until, currentDeadline);
            }
            wake.wait_until(lock, until, [this] { return closing; });
            continue;
        }
        Batch batch = std::move(pending.front());
        pending.pop_front();
        pendingPoints -= batch.points;
        if (givingUp) {
            drop(batch, "the database did not answer before shutdown");
            continue;
        }
        ++counters.requests;
        lock.unlock();
        const PostResult result = transport->post(batch.body);
        lock.lock();
        failing = result.outcome == PostResult::Outcome::Retryable;
        room.notify_all();
        switch (result.outcome) {
            case PostResult::Outcome::Written:
                counters.written += batch.points;
                break;
            case PostResult::Outcome::Refused:
                drop(batch, "the database refused them: " + result.message);
                break;
            case PostResult::Outcome::Partial: {
                // The rest of the batch is stored: only what the database names is lost.
                const std::size_t lost = std::min<std::uint64_t>(result.dropped, batch.points);
                counters.written += batch.points - lost;
                counters.dropped += lost;
                // Only the database's own count is told: what it stored is not in its answer.
                log::error("{} points dropped of a batch of {}: the database refused them: {}", lost, batch.points,
                           result.message);
                break;
            }
            case PostResult::Outcome::Retryable:
                if (closing) {
                    givingUp = true;
                    drop(batch, "the database did not take them before shutdown: " + result.message);
                } else if (scheduleRetry(batch, Clock::now(), result.message)) {
                    pending.push_front(std::move(batch));
                    pendingPoints += pending.front().points;
                }
                break;
        }
    }
}

veltra::text::DropReport& BatchWriter::skippedPoints(LineProblem problem) {
    switch (problem) {
        case LineProblem::Time: return skippedTimes;
        case LineProblem::Key: return skippedKeys;
        case LineProblem::Value: return skippedValues;
        default: return skippedNames;
    }
}

void BatchWriter::reportDrops(bool evenIfEarly) {
    for (veltra::text::DropReport* report : {&skippedNames, &skippedTimes, &skippedKeys, &skippedValues, &partialPoints}) {
        evenIfEarly ? report->reportNow() : report->reportIfDue();
    }
}

void BatchWriter::close() {
    reportDrops(true);
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    wake.notify_all();
    room.notify_all();
    if (sender.joinable()) {
        sender.join();
    }
}

WriterStats BatchWriter::stats() const {
    std::lock_guard lock(mutex);
    return counters;
}

}  // namespace seriesfeed::services
