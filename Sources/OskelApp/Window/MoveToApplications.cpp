/*
 * Offers, at launch, to move a self-contained install out of Downloads into a folder under the
 * home folder, and then carries out the move. start() checks the install and the folder policy,
 * then asks through the environment's `ask`. moveAnswered() runs move(): any older copy at the
 * target is first asked to quit by quitCopy() and put in the Trash, and place() then renames the
 * source, or copies it under a hidden name when it lies on another file system. On success, the
 * environment's `reopen` starts the moved program once this process has ended. Every outside
 * effect goes through Environment, and each path through the flow ends in end(), whose finished()
 * signal deletes the object that offerIfNeeded() made.
 */
#include "Window/MoveToApplications.hpp"

#include "CommandLineUsage.hpp"
#include "Files/ApplicationsFolderPolicy.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/LocalPaths.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel {

namespace fs = std::filesystem;

// A function-local static, built on the first call and then returned by reference on every later
// call.
const QLoggingCategory& moveLog() {
    static const QLoggingCategory category("com.tidewell.vantor.move-to-applications");
    return category;
}

namespace {

QString text(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString reason(const std::error_code& ec) {
    return QString::fromLocal8Bit(ec.message().c_str());
}

// Without a trailing separator, so that its file name is the copy's own name.
fs::path plain(const fs::path& path) {
    // A path with a trailing separator such as "/a/b/" normalises to an empty file name, and its
    // parent "/a/b" gives the name "b". A root path like "/" has no relative path and is returned
    // unchanged.
    fs::path out = path.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// A copy of `from` at `to` with the modes and symbolic links of the original; throws on the first
// failure (a kind of file that cannot be copied included). A folder gets its mode after it was filled, so
// a read-only one still takes its contents.
void copyTree(const fs::path& from, const fs::path& to) {
    // symlink_status looks at a link itself, not at what it points to, so links are recreated as
    // links and never followed.
    const fs::file_status status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        fs::create_symlink(fs::read_symlink(from), to);
    } else if (fs::is_directory(status)) {
        fs::create_directory(to);
        for (const auto& entry : fs::directory_iterator(from))
            copyTree(entry.path(), to / entry.path().filename());
        // Folder modes are set after the folder is filled, so a read-only folder could still take
        // its contents.
        fs::permissions(to, status.permissions());
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(from, to);
        fs::permissions(to, status.permissions());
    } else {
        throw fs::filesystem_error("can't copy this kind of file", from,
                                   std::make_error_code(std::errc::not_supported));
    }
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that is missing or can't be read gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "a\0b\0" gives {"a", "b"} with no empty last part, "a\0\0b" gives {"a", "", "b"}, and an empty
// input gives an empty vector.
std::vector<std::string> splitAtNul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        parts.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Gone, or only a zombie waiting for its parent.
bool hasEnded(pid_t pid) {
    // /proc/PID/stat reads as "pid (name) S ...". The name may itself contain ')', so the last ')'
    // is used, and the state letter sits two characters after it. A missing file, or text too
    // short to hold a state letter, counts as ended.
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

} // namespace

MoveToApplications::Environment MoveToApplications::Environment::standard(QWidget* parent,
                                                                          std::function<void()> stopServing) {
    Environment env;
    env.install = InstallKind::current();
    env.home = LocalPaths::fromText(QDir::homePath());
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty()) env.downloads = LocalPaths::fromText(downloads);
    // Lets a test of the whole program answer the question in its stead.
    const QByteArray answer = qgetenv("VANTOR_MOVE_TO_APPLICATIONS_ANSWER");
    // Only these two exact values replace the dialog, and the answer is still delivered on a later
    // event-loop turn, as `ask` promises.
    if (answer == "move" || answer == "not-now")
        env.ask = [yes = answer == "move"](const QString&, std::function<void(bool)> reply) {
            QTimer::singleShot(0, qApp, [reply, yes] { reply(yes); });
        };
    else
        env.ask = [parent = QPointer<QWidget>(parent)](const QString& name, std::function<void(bool)> reply) {
            QMessageBox* box = makeQuestion(name, parent);
            QAbstractButton* move = box->defaultButton();
            // True only when the default button ("Move to Applications") was the one clicked;
            // Escape or closing the dialog gives false. Using `box` as the connection's context
            // ties the connection to the dialog's lifetime.
            QObject::connect(box, &QMessageBox::finished, box,
                             [box, move, reply] { reply(box->clickedButton() == move); });
            box->open();
        };
    env.showFailure = [parent = QPointer<QWidget>(parent)](const QString& name) {
        makeFailure(name, parent)->open();
    };
    env.rename = [](const fs::path& from, const fs::path& to) {
        // errno is read straight after the failed call, before anything else can change it.
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    env.moveToTrash = [](const fs::path& item) {
        // Without the data folder Qt finds no home Trash and trashes into the working folder instead.
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        return !data.isEmpty() && QDir().mkpath(data) && QFile::moveToTrash(text(item));
    };
    env.reopen = [stopServing](const fs::path& executable) {
        QString why;
        // When the waiting shell can't be started, the new copy is started at once instead, after
        // `stopServing`.
        if (!scheduleReopen(QCoreApplication::applicationPid(), executable, &why)) {
            qCWarning(moveLog, "%s", qUtf8Printable(QStringLiteral("Couldn't schedule the reopen: ") + why));
            // Else the new copy would hand its start to this quitting process and end.
            if (stopServing) stopServing();
            QProcess::startDetached(text(executable), {});
        }
        // This process quits on both paths; the scheduled shell starts the new copy once this
        // process's pid is gone.
        QCoreApplication::quit();
    };
    return env;
}

MoveToApplications::MoveToApplications(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {}

void MoveToApplications::offerIfNeeded(QWidget* parent, std::function<void()> stopServing) {
    // Managed installs are decided without a look at any folder.
    if (!InstallKind::current().isSelfContained()) return;
    // Parented to the application object and deleted on its own finished() signal, so nothing else
    // has to own the flow.
    auto* flow = new MoveToApplications(Environment::standard(parent, std::move(stopServing)), qApp);
    connect(flow, &MoveToApplications::finished, flow, &QObject::deleteLater);
    flow->start();
}

void MoveToApplications::start() {
    // end() still emits finished(), so an object made by offerIfNeeded() is deleted even when
    // nothing is offered.
    if (!env_.install.isSelfContained()) return end();
    // No system-wide folder: /opt belongs to root and the package manager.
    destination_ = ApplicationsFolderPolicy::destinationFolder("/opt", env_.home / "Applications", false);
    const auto downloads = ApplicationsFolderPolicy::downloadsFolder(env_.downloads, env_.home);
    if (!ApplicationsFolderPolicy::shouldOffer(env_.install.location(), false, downloads, destination_))
        return end();
    qCInfo(moveLog, "Offering the move to Applications (hidden copy: false)");
    // `this` in the callback stays valid, because the object is only deleted after finished(),
    // which the answer path itself emits.
    env_.ask(QString::fromUtf8(name), [this](bool yes) { moveAnswered(yes); });
}

void MoveToApplications::moveAnswered(bool yes) {
    if (!yes) {
        qCInfo(moveLog, "Move to Applications skipped for this launch");
        return end();
    }
    // The callback runs either straight away or, when an older copy had to quit, from the quit
    // timer.
    move(env_.install.location(), destination_, [this](std::optional<fs::path> moved, QString why) {
        if (!moved) {
            qCWarning(moveLog, "%s", qUtf8Printable(QStringLiteral("Move to Applications failed: ") + why));
            env_.showFailure(QString::fromUtf8(name));
            return end();
        }
        qCInfo(moveLog, "%s",
               qUtf8Printable(QStringLiteral("Moved to ") + text(*moved) + QStringLiteral("; reopening")));
        env_.reopen(env_.install.executable(*moved));
        end();
    });
}

void MoveToApplications::end() {
    emit finished();
}

void MoveToApplications::move(const fs::path& source, const fs::path& into, MoveDone done) {
    std::error_code ec;
    // Passing an error_code means a folder that already exists is not an error, and a real failure
    // is reported instead of thrown.
    fs::create_directories(into, ec);
    if (ec) return done(std::nullopt, text(into) + QStringLiteral(" couldn't be made: ") + reason(ec));
    const fs::path from = plain(source);
    const fs::path target = plain(into) / from.filename();
    // symlink_status means a dangling link at the target still counts as an older copy.
    if (!fs::exists(fs::symlink_status(target, ec))) return place(from, target, done);
    // Everything is captured by value, because this may run from the timer after move() has
    // returned.
    quitCopy(target, [this, from, target, done] {
        if (!env_.moveToTrash(target))
            return done(std::nullopt, QStringLiteral("the older copy at ") + text(target) +
                                          QStringLiteral(" couldn't go to the Trash"));
        place(from, target, done);
    });
}

void MoveToApplications::place(const fs::path& source, const fs::path& target, const MoveDone& done) {
    // A rename on the same file system either moves the whole tree at once or leaves it where it
    // was.
    const int error = env_.rename(source, target);
    if (error == 0) return done(target, {});
    const auto failed = [&](const QString& what, const std::error_code& ec) {
        done(std::nullopt, what + QStringLiteral(": ") + reason(ec));
    };
    if (error != EXDEV)
        return failed(text(source) + QStringLiteral(" couldn't be moved to ") + text(target),
                      std::error_code(error, std::generic_category()));
    // Another file system: a copy under a hidden name first, so a half-made copy never has the real name.
    const fs::path partial = target.parent_path() / ("." + target.filename().native() + ".moving-" +
                                                     std::to_string(QCoreApplication::applicationPid()));
    std::error_code ec;
    // Clears what an earlier attempt under the same process id may have left behind.
    fs::remove_all(partial, ec);
    try {
        copyTree(source, partial);
    } catch (const fs::filesystem_error& e) {
        fs::remove_all(partial, ec);
        return failed(text(source) + QStringLiteral(" couldn't be copied to ") + text(target.parent_path()),
                      e.code());
    }
    if (const int renamed = env_.rename(partial, target); renamed != 0) {
        fs::remove_all(partial, ec);
        return failed(text(partial) + QStringLiteral(" couldn't be renamed"),
                      std::error_code(renamed, std::generic_category()));
    }
    // The copy is complete; what stays of the source does no harm.
    fs::remove_all(source, ec);
    done(target, {});
}

void MoveToApplications::quitCopy(const fs::path& target, std::function<void()> then) {
    std::vector<pid_t> copies = runningCopies(target);
    for (const pid_t pid : copies)
        ::kill(pid, SIGTERM);
    // SIGTERM has already been sent to every copy found. With no copies, `then` runs
    // synchronously, before quitCopy() returns.
    if (copies.empty()) return then();
    const auto now = env_.quitWait.now ? env_.quitWait.now : [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
    const std::chrono::milliseconds asked = now();
    // Only one wait is active at a time; deleting a null pointer here does nothing.
    delete quitTimer_;
    quitTimer_ = new QTimer(this);
    quitTimer_->setInterval(env_.quitWait.slice);
    connect(quitTimer_, &QTimer::timeout, this, [this, copies, asked, now, then] {
        const bool allGone = std::all_of(copies.begin(), copies.end(), hasEnded);
        // Each tick returns early until every copy has ended or `limit` has passed. With 5000 ms
        // and a 100 ms slice, that is about 50 ticks at most.
        if (!allGone && now() - asked < env_.quitWait.limit) return;
        quitTimer_->stop();
        quitTimer_->deleteLater();
        quitTimer_ = nullptr;
        // The older copy goes to the Trash whether or not it has quit.
        then();
    });
    quitTimer_->start();
}

std::vector<pid_t> MoveToApplications::runningCopies(const fs::path& target, bool withHeadless) {
    std::vector<pid_t> found;
    const uid_t user = ::getuid();
    const pid_t self = ::getpid();
    std::error_code ec;
    // With the error_code overload, an unreadable /proc yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().native();
        // Only entries made of digits are processes, so std::stol sees only digit strings.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        struct stat info {};
        // Skips this process, processes of other users, and entries that have vanished since they
        // were listed.
        if (pid == self || ::stat(entry.path().c_str(), &info) != 0 || info.st_uid != user) continue;
        std::error_code linkError;
        const fs::path program = fs::read_symlink(entry.path() / "exe", linkError);
        bool matches = !linkError && ApplicationsFolderPolicy::isInside(program, target);
        if (!matches)
            for (const std::string& variable : splitAtNul(readAll(entry.path() / "environ")))
                if (variable.rfind("APPIMAGE=", 0) == 0) {
                    // Nine characters drop the "APPIMAGE=" prefix. Containment in both directions
                    // matches only the target path itself, and only the first APPIMAGE entry is
                    // checked.
                    matches = ApplicationsFolderPolicy::isInside(variable.substr(9), target) &&
                              ApplicationsFolderPolicy::isInside(target, variable.substr(9));
                    break;
                }
        if (!matches) continue;
        std::vector<std::string> arguments = splitAtNul(readAll(entry.path() / "cmdline"));
        // Drops argv[0], the program's own name, so the list matches what isHeadless() expects.
        if (!arguments.empty()) arguments.erase(arguments.begin());
        if (!withHeadless && isHeadless(arguments)) continue;
        found.push_back(pid);
    }
    return found;
}

bool MoveToApplications::isHeadless(const std::vector<std::string>& arguments) {
    if (!arguments.empty() && CommandLineActions::handles(arguments.front())) return true;
    const AppArgs args = AppArgs::parse(arguments);
    return args.selfTest || args.capture || args.finderIcon.has_value();
}

bool MoveToApplications::scheduleReopen(qint64 pid, const fs::path& executable, QString* why,
                                        const QString& shell) {
    QProcess process;
    process.setProgram(shell);
    // The pid and the path are passed as positional parameters ($1, $2, with "sh" as $0), not
    // pasted into the script, so a path with spaces or quotes needs no escaping. `kill -0` checks
    // every 0.2 s whether the pid still exists.
    process.setArguments({QStringLiteral("-c"),
                          QStringLiteral("while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; "
                                         "exec \"$2\""),
                          QStringLiteral("sh"), QString::number(pid), text(executable)});
    // Detached, so the shell outlives this process, which is about to quit.
    if (process.startDetached()) return true;
    if (why) *why = process.errorString();
    return false;
}

QMessageBox* MoveToApplications::makeQuestion(const QString& name, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    box->setText(QStringLiteral("Move ") + name + QStringLiteral(" to Applications?"));
    box->setInformativeText(name + QStringLiteral(" belongs in the Applications folder in your home folder, "
                                                  "not in Downloads."));
    QPushButton* move = box->addButton(QStringLiteral("Move to Applications"), QMessageBox::AcceptRole);
    QPushButton* later = box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    // Enter picks the move and Escape picks "Not Now"; the question's answer compares against this
    // default button.
    box->setDefaultButton(move);
    box->setEscapeButton(later);
    return box;
}

QMessageBox* MoveToApplications::makeFailure(const QString& name, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(name + QStringLiteral(" couldn't be moved"));
    box->setInformativeText(QStringLiteral("Drag ") + name +
                            QStringLiteral(" into the Applications folder in your home folder, then open it "
                                           "from there."));
    box->setStandardButtons(QMessageBox::Ok);
    return box;
}

} // namespace oskel
