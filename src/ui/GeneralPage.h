#pragma once

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QSpinBox;

// "常规设置": start at logon, the download folder, how many parts move at once and whether
// files are copied into the program home before their upload.
class GeneralPage : public QWidget {
  Q_OBJECT
 public:
  explicit GeneralPage(QWidget* parent = nullptr);

  // Stores the check box state and writes or removes the autostart entry.
  void ApplyAutoRun(bool on);
  // Takes a folder from the chooser: stored and used without its trailing separator.
  void ApplyDownloadFolder(const QString& chosen);
  // Stored at once; running engines take the new count when the settings window closes.
  void ApplyTransfers(int count);
  void ApplyStagedCopy(bool on);
  // $XDG_CONFIG_HOME/autostart/velquor.desktop
  static QString AutostartPath();

 public slots:
  void ChooseFolder();

 private:
  // Tells the user when a setting could not be written.
  void Saved(bool saved);
  QCheckBox* auto_run_;
  QLineEdit* folder_;
  QSpinBox* transfers_;
  QCheckBox* staged_copy_;
};
