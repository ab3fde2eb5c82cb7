#pragma once

#include <QEvent>
#include <utility>

namespace oskel {

namespace detail {

// One call waiting for the GUI thread: an event of our own, so everything it carries is built before it
// is handed over (a functor built inside QMetaObject::invokeMethod is written after any mark we set).
struct GuiCall : QEvent {
    GuiCall();
    virtual void run() = 0;
};

template <typename F> struct GuiCallOf final : GuiCall {
    explicit GuiCallOf(F f) : call(std::move(f)) {}
    void run() override { call(); }
    F call;
};

void post(GuiCall* call);

} // namespace detail

// Runs `call` on the GUI thread on a later event-loop turn, in the order posted from one thread. Any
// thread; the callable may be move-only. Calls still queued when the application ends are dropped.
template <typename F> void postToGui(F call) {
    detail::post(new detail::GuiCallOf<F>(std::move(call)));
}

} // namespace oskel
