#pragma once

#include <QIcon>
#include <QString>

// Icons for the file list by MIME type (found from the name's extension): the desktop theme's
// when it has one, else one of our own, drawn once per kind — a page with the type's colour
// and its extension — so that files never all look alike.
class FileIcons {
 public:
  static QIcon ForFile(const QString& name);
  static QIcon ForFolder();
  // The colour of our own icon for a MIME type ("image/png" -> the images' colour).
  static QColor KindColour(const QString& mime_type);
};
