// The event sources a runner serves, and the one loop that serves them: the
// host runner, the emulator runner and the unit tests' model context all
// run their models' events through it.
//
// Events run in time order, a batch per time: every source due at the
// batch's time (next_event() <= it when the batch starts) is served once,
// in the order the sources were added, if it is still due when its turn
// comes. The loop holds no heap memory while sources run: one may end the
// run by longjmp, and one may add or remove sources (the batch goes on with
// the ones it took).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "peripheral.h"

namespace sim {

class EventSources {
public:
    // Adds s once (a second add is ignored).
    void add(EventSource* s) {
        if (std::find(list_.begin(), list_.end(), s) == list_.end()) list_.push_back(s);
    }
    void remove(EventSource* s) { list_.erase(std::remove(list_.begin(), list_.end(), s), list_.end()); }

    // The earliest next_event() of all, kNever when none is due ever.
    // Asked after every register access: the sources are the ones added,
    // so the dynamic type check of each virtual call is left out here.
    __attribute__((no_sanitize("vptr"))) Time next_event() const {
        Time next = kNever;
        for (const EventSource* s : list_) next = std::min(next, s->next_event());
        return next;
    }

    // Runs the batches due up to `t`. Before each, enter(at) gets the time
    // the earliest source names (it may be before the runner's present: the
    // runner decides the time the batch runs at and returns it). `stop()` is
    // asked before each source of a batch; leave() runs after each batch and
    // returns false to end the loop there. Returns false when leave() ended it.
    template <class Enter, class Stop, class Leave>
    bool run_until(Time t, Enter enter, Stop stop, Leave leave) {
        for (;;) {
            const Time next = next_event();
            if (next > t) return true;
            serve(enter(next), stop);
            if (!leave()) return false;
        }
    }

private:
    static constexpr size_t kMaxDue = 64;

    // The same sources as next_event() asks: no dynamic type check either.
    template <class Stop>
    __attribute__((no_sanitize("vptr"))) void serve(Time at, Stop stop) {
        EventSource* due[kMaxDue];
        size_t n = 0;
        for (EventSource* s : list_) {
            if (n < kMaxDue && s->next_event() <= at) due[n++] = s;
        }
        for (size_t i = 0; i < n && !stop(); ++i) {
            if (due[i]->next_event() <= at) due[i]->on_time(at);
        }
    }

    std::vector<EventSource*> list_;
};

}  // namespace sim
