#include "Sound/PlaybackKeys.hpp"

#include "Look/RowTab.hpp"
#include "Model/OskelModel.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace oskel {

namespace {

// Keys typed into text or a slider belong to it.
bool ownsKeys(const QWidget* focus) {
    if (!focus) return false;
    if (qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QTextEdit*>(focus) ||
        qobject_cast<const QPlainTextEdit*>(focus) || qobject_cast<const QAbstractSpinBox*>(focus) ||
        qobject_cast<const QAbstractSlider*>(focus))
        return true;
    if (auto* combo = qobject_cast<const QComboBox*>(focus)) return combo->isEditable();
    return false;
}

} // namespace

PlaybackKeys::PlaybackKeys(QWidget* panel) : QObject(panel), panel_(panel) {}

PlaybackKeys::~PlaybackKeys() {
    stop();
}

void PlaybackKeys::start(OskelModel& model) {
    stop();
    model_ = &model;
    qApp->installEventFilter(this);
    started_ = true;
}

void PlaybackKeys::stop() {
    if (!started_) return;
    qApp->removeEventFilter(this);
    started_ = false;
}

bool PlaybackKeys::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !model_) return false;
    return handle(*static_cast<QKeyEvent*>(event), watched, panel_, *model_);
}

bool PlaybackKeys::handle(const QKeyEvent& event, QObject* receiver, const QWidget* panel, OskelModel& model) {
    // A press the focus widget ignores is offered again on its way up to the window: take it only as it
    // is first delivered, so one press never jumps twice.
    auto* target = qobject_cast<QWidget*>(receiver);
    if (!target || !panel) return false;
    QWidget* window = target->window();
    QWidget* focus = window->focusWidget();
    if (focus ? target != focus : target != window) return false;
    if (window != panel->window()) return false;
    if (QApplication::activeModalWidget()) return false;
    if (ownsKeys(focus)) return false;
    // Return presses a focused tab, the arrows walk a row of tabs.
    if (focusTakesKey(focus, event.key(), event.modifiers())) return false;
    if (model.page() != WorkspacePage::enhance) return false;
    if (!model.phase().isPlayable()) return false;
    if (model.isExporting()) return false;
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const bool shift = event.modifiers() & Qt::ShiftModifier;
    switch (event.key()) {
    case Qt::Key_Right:
        model.jumpToSeconds(model.position() + (shift ? 1 : 5));
        return true;
    case Qt::Key_Left:
        model.jumpToSeconds(model.position() - (shift ? 1 : 5));
        return true;
    case Qt::Key_Home:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (shift) return false;
        model.jumpToSeconds(0);
        return true;
    default:
        return false;
    }
}

} // namespace oskel
