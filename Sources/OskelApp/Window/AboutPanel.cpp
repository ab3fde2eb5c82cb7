/*
 * Builds the About dialog as one fixed-size column: the window icon, the bold name, a selectable
 * version line and the wrapped credits. The credits label alone is recoloured, through `recolor`,
 * whenever the appearance changes. `AboutPanel::show` keeps at most one dialog alive through a
 * guarded static pointer. Because the dialog deletes itself on close, that pointer then reads null
 * and the next call builds a fresh dialog.
 */
#include "Window/AboutPanel.hpp"

#include "Kit/AppVersion.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace oskel {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent), credits_(new QLabel(creditsText(), this)) {
    setWindowTitle(QStringLiteral("About Vantor"));
    // Closing deletes the dialog, which is what turns the QPointer in `show` null again.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(8);

    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(QStringLiteral("Vantor"), this);
    QFont nameFont = name->font();
    nameFont.setPixelSize(15);
    nameFont.setWeight(QFont::Bold);
    name->setFont(nameFont);
    name->setAlignment(Qt::AlignCenter);
    auto* version = new QLabel(versionText(), this);
    version->setAlignment(Qt::AlignCenter);
    // The version can be selected and copied, but not edited.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);

    QFont small = credits_->font();
    small.setPixelSize(11);
    credits_->setFont(small);
    // Plain text, so nothing in the credits is ever read as markup.
    credits_->setTextFormat(Qt::PlainText);
    credits_->setWordWrap(true);
    credits_->setAlignment(Qt::AlignCenter);
    credits_->setMinimumWidth(340);
    // The credits' colour is derived from the dialog's palette, so it has to be recomputed on each
    // appearance change.
    followAppearance(this, [this] { recolor(); });

    layout->addWidget(icon);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addSpacing(6);
    layout->addWidget(credits_);
    // The dialog takes its layout's size and cannot be resized; the credits' 340 px minimum with
    // word wrap sets its width.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void AboutDialog::recolor() {
    // Small text at half strength reads at about 3 : 1 on the light windows: made just strong enough.
    const QPalette own = palette();
    QPalette p = credits_->palette();
    // The colour is derived from the Active group's text and window colours, so it is computed
    // against what the dialog actually shows.
    p.setColor(QPalette::WindowText,
               Palette::readableSecondary(own.color(QPalette::Active, QPalette::WindowText),
                                          own.color(QPalette::Active, QPalette::Window)));
    credits_->setPalette(p);
}

QString AboutDialog::versionText() {
    // %1 is the version and %2 the build, both read as UTF-8.
    return QStringLiteral("Version %1 (build %2)")
        .arg(QString::fromUtf8(AppVersion::version), QString::fromUtf8(AppVersion::build));
}

QString AboutDialog::creditsText() {
    return QStringLiteral(
        "Voice recordings, enhanced on your computer. Your audio is never uploaded.\n\n"
        "Noise removal uses DeepFilterNet3 (MIT or Apache-2.0); speech recognition uses Whisper by OpenAI "
        "(MIT).\n\n"
        "Vantor Pro uses MossFormer2 SE 48 kHz from ClearerVoice-Studio (Apache-2.0), converted to ONNX, when "
        "its model is installed.\n"
        "WebRTC Noise Suppression, speech recognition (Whisper), sound classification (EfficientAT), "
        "translation (Apertium) and the language model you set up all run on this computer.\n"
        "See Acknowledgements and MossFormer-NOTICE.txt in Vantor's resources for full credits and licence "
        "terms.");
}

AboutDialog* AboutPanel::show(QWidget* parent) {
    // Null before the first call and again once the dialog has closed and been deleted.
    static QPointer<AboutDialog> shown;
    // `parent` is used only when a dialog is made; later calls ignore it.
    if (!shown) shown = new AboutDialog(parent);
    // Non-modal: show, raise and activate all return at once, and a dialog that is already shown
    // is simply brought forward.
    shown->show();
    shown->raise();
    shown->activateWindow();
    return shown;
}

} // namespace oskel
