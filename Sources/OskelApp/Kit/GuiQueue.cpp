#include "Kit/GuiQueue.hpp"

#include "Kit/ThreadHandOff.hpp"

#include <QCoreApplication>
#include <QObject>

namespace oskel::detail {

namespace {

const QEvent::Type guiCallType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Lives on the GUI thread for the whole run and runs the calls posted to it.
class Dispatcher final : public QObject {
public:
    bool event(QEvent* event) override {
        handoff::acquire(event); // before anything of it is read; no-op for Qt's own events
        if (event->type() != guiCallType) return QObject::event(event);
        static_cast<GuiCall*>(event)->run();
        return true;
    }
};

Dispatcher* dispatcher() {
    static Dispatcher* instance = [] {
        auto* d = new Dispatcher;
        d->moveToThread(QCoreApplication::instance()->thread());
        return d;
    }();
    return instance;
}

} // namespace

GuiCall::GuiCall() : QEvent(guiCallType) {}

void post(GuiCall* call) {
    // Made before the hand-off, so that what reads the call on the GUI thread may read its receiver too.
    Dispatcher* receiver = dispatcher();
    handoff::release(call);
    QCoreApplication::postEvent(receiver, call); // Qt deletes it after it ran, or with the queue
}

} // namespace oskel::detail
