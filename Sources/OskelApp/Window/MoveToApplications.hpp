#pragma once

// The launch-time offer to move a self-contained copy started from Downloads into ~/Applications: the
// question, the move (the older copy there to the Trash first), the reopening from the new place, and the
// failure alert.

#include "Kit/InstallKind.hpp"

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

class QMessageBox;
class QTimer;
class QWidget;

namespace oskel {

// "com.tidewell.vantor.move-to-applications", to standard error.
const QLoggingCategory& moveLog();

// One launch's offer. Runs on the GUI thread without a nested event loop: the question and the wait for a
// running older copy go on in callbacks, and the object deletes itself once the flow has ended.
class MoveToApplications final : public QObject {
    Q_OBJECT

public:
    // The name shown to the user: the application's, never the file's.
    static constexpr const char* name = "Vantor";

    // How long an older copy is given to quit, and how often it is looked at.
    struct QuitWait {
        std::chrono::milliseconds limit{5000};
        std::chrono::milliseconds slice{100};
        // Time since some fixed point; the steady clock when empty (tests run a faster one).
        std::function<std::chrono::milliseconds()> now;
    };

    // Everything the flow reads and does outside itself; standard() is the real one.
    struct Environment {
        InstallKind install;
        std::filesystem::path home;
        // The Downloads folder as the desktop names it, before the policy's checks.
        std::optional<std::filesystem::path> downloads;
        // Asks the question; `answer` gets true for "Move to Applications", on a later turn.
        std::function<void(const QString& name, std::function<void(bool)> answer)> ask;
        std::function<void(const QString& name)> showFailure;
        // rename(2): 0, or the error number.
        std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
        // False when the item could not be moved to the Trash.
        std::function<bool(const std::filesystem::path& item)> moveToTrash;
        // Starts the moved copy's program once this process has ended, and quits.
        std::function<void(const std::filesystem::path& executable)> reopen;
        QuitWait quitWait;

        // This process's install, the user's folders, the dialogs over `parent`, and a reopening that
        // calls `stopServing` before it starts the moved copy directly.
        static Environment standard(QWidget* parent, std::function<void()> stopServing);
    };

    explicit MoveToApplications(Environment environment, QObject* parent = nullptr);

    // The real flow for this process (see VantorApplication::launch).
    static void offerIfNeeded(QWidget* parent, std::function<void()> stopServing);

    // Runs the flow once: returns at once when nothing is offered; emits finished() when it has ended
    // (after the reopen has been asked for, when the move succeeded).
    void start();

    // Moves `source` into the folder `into` (created when missing), an older copy there going to the Trash
    // after its running copies were asked to quit. Calls `done` with the moved path, or with nothing and
    // the reason.
    using MoveDone = std::function<void(std::optional<std::filesystem::path> moved, QString reason)>;
    void move(const std::filesystem::path& source, const std::filesystem::path& into, MoveDone done);
    // Asks this user's copies running from `target` to quit (SIGTERM) and calls `then` once they have
    // gone or the wait's limit has passed.
    void quitCopy(const std::filesystem::path& target, std::function<void()> then);

    // This user's processes, other than this one, whose program lies inside `target` or whose $APPIMAGE
    // is `target`; runs without a window (commands, the self-test, the capture) only with `withHeadless`.
    static std::vector<pid_t> runningCopies(const std::filesystem::path& target, bool withHeadless = false);
    // Whether a process with these arguments (without the program's own name) runs without a window.
    static bool isHeadless(const std::vector<std::string>& arguments);
    // Starts a shell that waits for `pid` to end and then runs `executable`; false with the reason when
    // the shell could not be started.
    static bool scheduleReopen(qint64 pid, const std::filesystem::path& executable, QString* reason,
                               const QString& shell = QStringLiteral("/bin/sh"));

    // The two dialogs, not yet shown; they delete themselves when closed.
    static QMessageBox* makeQuestion(const QString& name, QWidget* parent);
    static QMessageBox* makeFailure(const QString& name, QWidget* parent);

signals:
    void finished();

private:
    void moveAnswered(bool yes);
    void place(const std::filesystem::path& source, const std::filesystem::path& target,
               const MoveDone& done);
    void end();

    Environment env_;
    std::filesystem::path destination_;
    QTimer* quitTimer_ = nullptr;
};

} // namespace oskel
