#include "common/http/engine/Engine.h"

#include "common/http/engine/Connection.h"

namespace http {

void Server::Engine::accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
            return;
        }
        if (ec) {
            log_.warn("cannot accept a connection: " + ec.message());
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                ec == net::error::no_memory || ec.value() == ENFILE) {
                // Out of descriptors: let the listen queue wait instead of spinning.
                acceptPause_.expires_after(100ms);
                acceptPause_.async_wait([this](error_code waited) {
                    if (!waited) {
                        accept();
                    }
                });
                return;
            }
            accept();
            return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        // The new one is counted already.
        // Makes room for a new connection: the one waiting longest for bytes
        // of a request gives way, if that has been a while. A slow client
        // then never locks out a prompt one.
        if (open_ > capacity_ && !firstGivesWay(waiting_, &Connection::idleSince, kEvictableAfter)) {
            log_.warn("connection refused: " + std::to_string(capacity_) + " connections are open");
            connection->refuse(503, "More than " + std::to_string(capacity_) + " connections are open");
        } else {
            connection->start();
        }
        accept();
    });
}

// The first of `connections`, the one still for longest, gives way if it has
// been still for `bound`, as `stillSince` tells. False when it has not, or
// there is none.
bool Server::Engine::firstGivesWay(ConnectionList& connections, StillSince stillSince, Clock::duration bound) {
    if (connections.empty() || !(*connections.front().*stillSince)(Clock::now() - bound)) {
        return false;
    }
    auto first = connections.front();  // it leaves the list as it goes
    first->giveWay();
    return true;
}

// Bodies waiting for room take what there is; where one does not fit, the
// bodies that have stalled longest give way to it.
void Server::Engine::admitWaiting() {
    admissionPosted_ = false;
    // Small bodies (a setting, a command) first, so that a queue of large
    // ones never keeps them out; among each, in the order they came.
    for (bool small : {true, false}) {
        for (auto at = roomWaiters_.begin(); at != roomWaiters_.end();) {
            auto waiter = *at++;  // it leaves the list when it takes room
            if (waiter->wantsLittleRoom() != small) {
                continue;
            }
            while (!waiter->takeRoomNow() &&
                   firstGivesWay(bodies_, &Connection::bodyStalledSince, kStalledBodyGivesWayAfter)) {
            }
        }
    }
    if (!roomWaiters_.empty() && !roomTimerArmed_ && !stopping_) {
        roomTimerArmed_ = true;
        roomTimer_.expires_after(kRoomRetry);
        roomTimer_.async_wait([this](error_code ec) {
            roomTimerArmed_ = false;
            if (!ec) {
                admitWaiting();
            }
        });
    }
}

void Server::Engine::stopFromLoop() {
    error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
    roomTimer_.cancel();
    // Idle and half-sent requests end now; those whose endpoint runs are answered first.
    while (!waiting_.empty()) {
        auto connection = waiting_.front();
        connection->close();
    }
}

}  // namespace http
