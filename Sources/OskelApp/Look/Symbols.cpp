#include "Look/Symbols.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>

namespace oskel::Symbols {

namespace {

QString resourcePath(const QString& name) {
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

// Parsed once per symbol; main thread only, like all painting of widgets.
QSvgRenderer* renderer(const QString& name) {
    static std::map<QString, std::unique_ptr<QSvgRenderer>> renderers;
    auto found = renderers.find(name);
    if (found == renderers.end()) {
        auto loaded = std::make_unique<QSvgRenderer>(resourcePath(name));
        found = renderers.emplace(name, loaded->isValid() ? std::move(loaded) : nullptr).first;
    }
    return found->second.get();
}

// The symbol drawn black at `pixels` square, then recoloured through its own coverage. Kept per name, size
// and colour: painting a symbol is then one image draw, not an SVG render. The few sizes and colours the
// window uses keep the store small; a skin change that brings new colours starts it afresh once full.
QImage tintedLayer(const QString& name, QSvgRenderer& svg, int pixels, const QColor& tint) {
    using Key = std::tuple<QString, int, quint64>;
    static std::map<Key, QImage> layers;
    constexpr std::size_t most = 512;
    Key key{name, pixels, static_cast<quint64>(tint.rgba64())};
    if (auto found = layers.find(key); found != layers.end()) return found->second;
    if (layers.size() >= most) layers.clear();
    QImage layer(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        svg.render(&p, QRectF(0, 0, pixels, pixels));
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(layer.rect(), tint);
    }
    return layers.emplace(std::move(key), std::move(layer)).first->second;
}

class SymbolEngine final : public QIconEngine {
public:
    SymbolEngine(QString name, QColor tint) : name_(std::move(name)), tint_(tint) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        if (mode == QIcon::Disabled) painter->setOpacity(painter->opacity() * 0.4);
        Symbols::paint(*painter, rect, name_, tint_);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        const QSize pixels(static_cast<int>(std::ceil(size.width() * scale)),
                           static_cast<int>(std::ceil(size.height() * scale)));
        QPixmap out(pixels);
        out.fill(Qt::transparent);
        {
            QPainter painter(&out);
            paint(&painter, QRect(QPoint(0, 0), pixels), mode, state);
        }
        out.setDevicePixelRatio(scale);
        return out;
    }

    QIconEngine* clone() const override { return new SymbolEngine(name_, tint_); }
    QString key() const override { return QStringLiteral("oskel.symbol"); }
    QString iconName() override { return name_; }

private:
    QString name_;
    QColor tint_;
};

} // namespace

QStringList names() {
    QStringList out;
    for (const QString& file :
         QDir(QStringLiteral(":/symbols")).entryList({QStringLiteral("*.svg")}, QDir::Files))
        out << file.chopped(4);
    return out;
}

bool has(const QString& name) {
    return renderer(name) != nullptr;
}

QIcon icon(const QString& name, const QColor& tint) {
    if (!has(name)) return {};
    return QIcon(new SymbolEngine(name, tint));
}

void paint(QPainter& painter, const QRectF& target, const QString& name, const QColor& tint) {
    QSvgRenderer* svg = renderer(name);
    if (!svg || target.isEmpty()) return;
    const qreal side = std::min(target.width(), target.height());
    const QRectF square(target.center().x() - side / 2, target.center().y() - side / 2, side, side);
    // Drawn black into a layer of the device's resolution, then recoloured through its own coverage.
    const qreal scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QTransform& t = painter.worldTransform();
    const qreal zoom = std::sqrt(std::abs(t.determinant())) * scale;
    const int pixels = std::max(1, static_cast<int>(std::ceil(side * zoom)));
    const QImage layer = tintedLayer(name, *svg, pixels, tint);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(square, layer);
    painter.restore();
}

} // namespace oskel::Symbols
