/*
 * Picks an icon for a file from its name alone, or for a folder. The name's extension gives a MIME
 * type, whose specific and then generic icon is looked up in the desktop theme; if both are
 * missing, a page with a coloured band and the extension is drawn and cached. Pixmaps are drawn
 * and the cache is used without a lock, so calls belong on the GUI thread.
 */
#include "ui/FileIcons.h"

#include <QApplication>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace {

QIcon Drawn(const QString& label, const QColor& colour) {
  QIcon icon;
  for (int side : {16, 32, 48}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // All measures scale with the side: at 32 the page is 23.68 wide and 30.08 high, starts 4.16
    // from the left and has a cut corner of about 7.1.
    const qreal w = side * 0.74, h = side * 0.94, x = (side - w) / 2, y = side * 0.03;
    const qreal fold = w * 0.3;
    QPainterPath page;
    page.moveTo(x, y);
    page.lineTo(x + w - fold, y);
    page.lineTo(x + w, y + fold);
    page.lineTo(x + w, y + h);
    page.lineTo(x, y + h);
    page.closeSubpath();
    painter.setPen(QPen(QColor(120, 120, 120), side >= 32 ? 1.2 : 0.8));
    painter.setBrush(QColor(252, 252, 252));
    painter.drawPath(page);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRect(QRectF(x, y + h * 0.55, w, h * 0.3));
    // At side 16 the text would be 3 pixels high, so that size carries just the colour band; sides
    // 32 and 48 get text of 6 and 9 pixels.
    if (side >= 32 && !label.isEmpty()) {
      QFont font = QApplication::font();
      font.setBold(true);
      font.setPixelSize(static_cast<int>(h * 0.2));
      painter.setFont(font);
      painter.setPen(Qt::white);
      painter.drawText(QRectF(x, y + h * 0.55, w, h * 0.3), Qt::AlignCenter, label);
    }
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QColor FileIcons::KindColour(const QString& mime_type) {
  const std::pair<const char*, QColor> kinds[] = {{"image/", QColor(46, 139, 87)},
                                                  {"video/", QColor(178, 34, 34)},
                                                  {"audio/", QColor(128, 0, 128)},
                                                  {"application/pdf", QColor(200, 40, 40)},
                                                  {"text/", QColor(96, 96, 96)},
                                                  {"application/zip", QColor(139, 90, 43)},
                                                  {"application/x-", QColor(139, 90, 43)},
                                                  {"application/vnd.", QColor(30, 90, 180)},
                                                  {"application/msword", QColor(30, 90, 180)}};
  for (const auto& [prefix, colour] : kinds) {
    if (mime_type.startsWith(prefix)) return colour;
  }
  // A type without a listed prefix, such as "application/json", gets this neutral colour.
  return QColor(90, 110, 130);
}

QIcon FileIcons::ForFile(const QString& name) {
  // Matching by extension never opens the file, so the name need not exist on this machine.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  if (QIcon::hasThemeIcon(type.iconName())) return QIcon::fromTheme(type.iconName());
  if (QIcon::hasThemeIcon(type.genericIconName())) return QIcon::fromTheme(type.genericIconName());
  static QHash<QString, QIcon> drawn;
  // The last suffix is cut to four letters: "a.tar.gz" gives "GZ", "x.torrent" gives "TORR".
  const QString label = QFileInfo(name).suffix().left(4).toUpper();
  // The label is part of the key because one type can have several extensions: "jpg" and "jpeg"
  // share a type but need different text.
  const QString key = type.name() + "|" + label;
  auto found = drawn.find(key);
  if (found == drawn.end()) found = drawn.insert(key, Drawn(label, KindColour(type.name())));
  return *found;
}

QIcon FileIcons::ForFolder() {
  if (QIcon::hasThemeIcon("folder")) return QIcon::fromTheme("folder");
  return QApplication::style()->standardIcon(QStyle::SP_DirIcon);
}
