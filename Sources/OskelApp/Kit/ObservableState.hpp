#pragma once

// The base of the application's state objects: properties that signal only a real change, and views that
// repaint when one does.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace oskel {

// The base of the application's state objects. Every property is an enumerator of the model's own
// `Prop` enumeration; `changed` carries it as an int. Change observers run on every assignment, equal
// or not (preferences are written again), so no Q_PROPERTY bindings: they skip equal values.
class ObservableState : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Refreshes `view` (a coalesced update()) whenever one of `props` changes.
    template <typename Prop> void watch(QWidget* view, std::initializer_list<Prop> props) {
        std::vector<int> ids;
        for (Prop p : props)
            ids.push_back(static_cast<int>(p));
        watchIds(view, std::move(ids));
    }

signals:
    // After the new value is stored.
    void changed(int prop);

protected:
    // The change test: compare by the type's equality (NaN equals nothing), store, signal only on a real
    // change, then run the observer with the previous value whether or not it changed. Returns whether
    // the value changed.
    template <typename T, typename U, typename Prop, typename Observer>
    bool assign(T& field, U&& value, Prop prop, Observer&& observer) {
        T previous = field;
        const bool changedValue = store(field, std::forward<U>(value), prop, false);
        std::forward<Observer>(observer)(std::as_const(previous));
        return changedValue;
    }
    template <typename T, typename U, typename Prop> bool assign(T& field, U&& value, Prop prop) {
        return store(field, std::forward<U>(value), prop, false);
    }

    // For the properties that notify on every assignment.
    template <typename T, typename U, typename Prop, typename Observer>
    void assignAlways(T& field, U&& value, Prop prop, Observer&& observer) {
        T previous = field;
        store(field, std::forward<U>(value), prop, true);
        std::forward<Observer>(observer)(std::as_const(previous));
    }
    template <typename T, typename U, typename Prop> void assignAlways(T& field, U&& value, Prop prop) {
        store(field, std::forward<U>(value), prop, true);
    }

    template <typename Prop> void notify(Prop prop) { emit changed(static_cast<int>(prop)); }

private:
    template <typename T, typename U, typename Prop> bool store(T& field, U&& value, Prop prop, bool always) {
        static_assert(std::is_enum_v<Prop>, "properties are named by an enumeration");
        const bool differs = always || !(field == value);
        field = std::forward<U>(value);
        if (differs) emit changed(static_cast<int>(prop));
        return differs;
    }

    void watchIds(QWidget* view, std::vector<int> ids);
};

} // namespace oskel
