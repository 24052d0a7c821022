#include "lockstep.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace sim {

bool PeerApi::drain() { return wait_until(uart().tx_done_time()); }

size_t PeerApi::read(uint8_t* buf, size_t n, Time timeout) {
    UartPeer& u = uart();
    wait_for([&u, n] { return u.available() >= n; }, now() + timeout);
    size_t got = 0;
    UartPeer::RxByte b;
    while (got < n && u.take_byte(&b)) buf[got++] = b.value;
    return got;
}

namespace {

// The baton: `turn` says who may run; the other side sleeps on `cv`.
// Every field is touched only by the side holding the baton, or under `mu`.
class Lockstep final : public PeerApi, public EventSource {
public:
    enum class Turn { Board, Peer };

    explicit Lockstep(Runner& host) : host_(host) {}
    Time now() const override { return host_.now(); }
    UartPeer& uart() override { return host_.uart(); }
    bool board_ended() const override { return board_done_; }

    bool wait_until(Time deadline) override {
        if (board_done_) return false;
        if (deadline <= now()) return true;
        return hand_over(nullptr, deadline) || !board_done_;
    }

    bool wait_for(const std::function<bool()>& done, Time deadline) override {
        if (done()) return true;
        if (board_done_ || deadline <= now()) return false;
        return hand_over(&done, deadline);
    }

    // The board's next stop: the deadline of the peer's wait, or at once
    // when the peer has returned and the run must end.
    Time next_event() const override {
        if (!host_.running()) return kNever;
        if (peer_done_) return 0;
        return waiting_ ? deadline_ : kNever;
    }
    void on_time(Time) override {}

    BootEnd run(const std::function<BootEnd()>& board, const std::function<void(PeerApi&)>& peer);

private:
    // Peer side: passes the baton to the board until the wait is over.
    bool hand_over(const std::function<bool()>* done, Time deadline) {
        done_ = done;
        deadline_ = deadline;
        waiting_ = true;
        met_ = false;
        pass(Turn::Board);
        waiting_ = false;
        done_ = nullptr;
        return met_;
    }

    void pass(Turn to) {
        std::unique_lock<std::mutex> lock(mu_);
        turn_ = to;
        cv_.notify_all();
        const Turn me = to == Turn::Board ? Turn::Peer : Turn::Board;
        cv_.wait(lock, [this, me] { return turn_ == me; });
    }

    // Board side, after every batch of events. Returns true when the run
    // must end; the caller ends it with no lock or local object alive.
    bool check() {
        if (peer_done_) return true;
        if (!waiting_) return false;
        met_ = done_ && (*done_)();
        if (!met_ && host_.now() < deadline_) return false;
        pass(Turn::Peer);
        return peer_done_;
    }

    void peer_main(const std::function<void(PeerApi&)>& peer) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return turn_ == Turn::Peer; });
        }
        try {
            peer(*this);
        } catch (...) {
            error_ = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mu_);
        peer_done_ = true;
        turn_ = Turn::Board;
        cv_.notify_all();
    }

    Runner& host_;
    std::mutex mu_;
    std::condition_variable cv_;
    Turn turn_ = Turn::Peer;
    bool peer_done_ = false;
    bool board_done_ = false;
    bool waiting_ = false;
    bool met_ = false;
    const std::function<bool()>* done_ = nullptr;
    Time deadline_ = kNever;
    std::exception_ptr error_;
};

}  // namespace

BootEnd Lockstep::run(const std::function<BootEnd()>& board, const std::function<void(PeerApi&)>& peer) {
    host_.add_source(this);
    // The hook may end the run by longjmp: it captures a bare pointer and
    // check() has released its lock before returning.
    host_.set_after_events([this] {
        if (host_.running() && check()) host_.end_run(BootEnd::PeerDone, "peer returned");
    });
    std::thread peer_thread([this, &peer] { peer_main(peer); });
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return turn_ == Turn::Board; });
    }
    BootEnd end = board();
    board_done_ = true;
    if (!peer_done_) pass(Turn::Peer);
    peer_thread.join();
    host_.set_after_events(nullptr);
    host_.remove_source(this);
    if (error_) std::rethrow_exception(error_);
    return end;
}

BootEnd run_with_peer(Runner& host, const std::function<BootEnd()>& board,
                      const std::function<void(PeerApi&)>& peer) {
    Lockstep runner(host);
    return runner.run(board, peer);
}

}  // namespace sim
