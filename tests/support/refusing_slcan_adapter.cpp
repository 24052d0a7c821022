/*
 * Plays the adapter's side of an SLCAN link from a polling thread. open creates the pty and starts
 * run, which decodes what the host writes, replies through answer and passes accepted frames to
 * to_bus_. When a poll finds nothing to read, run drains from_bus_ towards the host instead.
 */
#include "refusing_slcan_adapter.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "tools/canlink/slcan.h"

namespace testsupport {

namespace {

constexpr int kPollMs = 1;
constexpr size_t kReadChunk = 512;

}  // namespace

RefusingSlcanAdapter::~RefusingSlcanAdapter() { stop(true); }

bool RefusingSlcanAdapter::open(const std::string& link, std::string& error) {
    link_ = link;
    if (!canlink::open_linked_pty(link, 115200, pty_, error)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void RefusingSlcanAdapter::stop(bool hang_up) {
    // The thread must be joined before the descriptors are closed, since run and answer use
    // pty_.master. A later call is harmless: the thread is no longer joinable, the descriptors are
    // -1 and the link is empty.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!hang_up) return;
    for (int* fd : {&pty_.master, &pty_.slave}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!link_.empty()) ::unlink(link_.c_str());
    link_.clear();
}

void RefusingSlcanAdapter::answer(const std::string& text) {
    size_t done = 0;
    while (done < text.size() && !stop_) {
        const ssize_t n = ::write(pty_.master, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        pollfd p{pty_.master, POLLOUT, 0};
        poll(&p, 1, kPollMs);
    }
}

void RefusingSlcanAdapter::run() {
    using canlink::slcan::Answer;
    canlink::slcan::SlcanDecoder commands;  // host commands parse as answers do
    std::array<uint8_t, kReadChunk> buf;
    while (!stop_) {
        pollfd p{pty_.master, POLLIN, 0};
        if (poll(&p, 1, kPollMs) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(pty_.master, buf.data(), buf.size());
            std::vector<Answer> got;
            if (n > 0) commands.feed(buf.data(), size_t(n), got);
            for (const Answer& a : got) {
                if (a.kind != Answer::Kind::Frame) {
                    answer(std::string(1, canlink::slcan::kOk));
                    continue;
                }
                // Only frame commands count: with refuse_every_ at 3, the 3rd, 6th and 9th are
                // refused; 0 refuses none and 1 refuses all.
                if (refuse_every_ > 0 && ++commands_ % refuse_every_ == 0) {
                    ++refused_;
                    answer(std::string(1, canlink::slcan::kRefused));
                    continue;
                }
                ++taken_;
                // The frame is passed on before the host gets its acknowledgement.
                to_bus_(a.frame);
                answer(a.frame.extended ? "Z\r" : "z\r");
            }
            continue;
        }
        while (const std::optional<canlink::Frame> f = from_bus_()) answer(canlink::slcan::encode_frame(*f));
    }
}

}  // namespace testsupport
