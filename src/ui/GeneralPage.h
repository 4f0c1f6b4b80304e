#pragma once

#include <QWidget>

class QCheckBox;
class QLineEdit;

// "常规设置": start at logon and the download folder.
class GeneralPage : public QWidget {
  Q_OBJECT
 public:
  explicit GeneralPage(QWidget* parent = nullptr);

  // Stores the check box state and writes or removes the autostart entry.
  void ApplyAutoRun(bool on);
  // Takes a folder from the chooser: stored and used without its trailing separator.
  void ApplyDownloadFolder(const QString& chosen);
  // $XDG_CONFIG_HOME/autostart/velquor.desktop
  static QString AutostartPath();

 public slots:
  void ChooseFolder();

 private:
  QCheckBox* auto_run_;
  QLineEdit* folder_;
};
