#include "ui/GeneralPage.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QStandardPaths>

#include "app/Paths.h"
#include "service/AccountService.h"
#include "ui/MessageBoxes.h"

namespace {

// A value for the Exec key: quoted, with the characters the Desktop Entry rules reserve escaped.
QString DesktopExec(const QString& program) {
  // Two passes: reserved characters get a backslash, then each percent sign is doubled because
  // Exec reads it as a field code. For example, /opt/a$b becomes "/opt/a\$b" and /opt/50% becomes
  // "/opt/50%%", both with the quotes.
  QString quoted;
  for (QChar c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "\"" + quoted.replace("%", "%%") + "\"";
}

}  // namespace

GeneralPage::GeneralPage(QWidget* parent) : QWidget(parent) {
  setObjectName("GeneralPage");
  auto_run_ = new QCheckBox("开机自动运行本程序", this);
  auto_run_->setObjectName("autoRun");
  auto_run_->setChecked(AccountService().AutoRun());
  folder_ = new QLineEdit(QString::fromStdString(DownloadFolder()), this);
  folder_->setObjectName("downloadFolder");
  auto* change = new QPushButton("更改...", this);
  change->setObjectName("changeFolder");
  transfers_ = new QSpinBox(this);
  transfers_->setObjectName("transfers");
  transfers_->setRange(1, AccountService::kMaxTransfers);
  transfers_->setValue(AccountService().Transfers());
  staged_copy_ = new QCheckBox("上传前先把文件复制到程序目录（占用同样大小的磁盘空间）", this);
  staged_copy_->setObjectName("stagedCopy");
  staged_copy_->setChecked(AccountService().StagedCopy());
  auto* layout = new QGridLayout(this);
  layout->addWidget(auto_run_, 0, 0, 1, 3);
  layout->addWidget(new QLabel("文件下载目录:", this), 1, 0);
  layout->addWidget(folder_, 1, 1);
  layout->addWidget(change, 1, 2);
  layout->addWidget(new QLabel("同时传输的文件块:", this), 2, 0);
  layout->addWidget(transfers_, 2, 1, Qt::AlignLeft);
  layout->addWidget(staged_copy_, 3, 0, 1, 3);
  layout->setRowStretch(4, 1);
  connect(auto_run_, &QCheckBox::clicked, this, &GeneralPage::ApplyAutoRun);
  connect(transfers_, &QSpinBox::valueChanged, this, &GeneralPage::ApplyTransfers);
  connect(staged_copy_, &QCheckBox::clicked, this, &GeneralPage::ApplyStagedCopy);
  connect(change, &QPushButton::clicked, this, &GeneralPage::ChooseFolder);
}

QString GeneralPage::AutostartPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // An unset and an empty variable are treated alike, falling back to .config in the home
  // directory.
  if (config.isEmpty()) config = QDir::homePath() + "/.config";
  return config + "/autostart/velquor.desktop";
}

void GeneralPage::Saved(bool saved) {
  if (!saved) MessageBoxes::Warn(this, "设置未能保存");
}

void GeneralPage::ApplyTransfers(int count) { Saved(AccountService().SetTransfers(count)); }

void GeneralPage::ApplyStagedCopy(bool on) { Saved(AccountService().SetStagedCopy(on)); }

// The setting and the desktop entry are handled one after the other; a failed save warns the user
// but does not stop the entry from being written or removed.
void GeneralPage::ApplyAutoRun(bool on) {
  Saved(AccountService().SetAutoRun(on));
  const QString path = AutostartPath();
  if (!on) {
    QFile::remove(path);
    return;
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  // QSaveFile writes to a temporary file and puts it in place at commit(), so a half-written entry
  // never appears under the final name.
  QSaveFile entry(path);
  if (!entry.open(QIODevice::WriteOnly)) return;
  entry.write(("[Desktop Entry]\nType=Application\nName=Velquor\nExec=" +
               DesktopExec(QCoreApplication::applicationFilePath()) +
               "\nX-GNOME-Autostart-enabled=true\n")
                  .toUtf8());
  entry.commit();
}

void GeneralPage::ApplyDownloadFolder(const QString& chosen) {
  // Trailing slashes are cut, so "/data/in//" becomes "/data/in", while the root "/" keeps its
  // single character.
  QString folder = chosen;
  while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
  Saved(AccountService().SetDownloadFolder(folder.toStdString()));
  SetDownloadFolder(folder.toStdString());
  folder_->setText(folder);
}

void GeneralPage::ChooseFolder() {
  QString chosen =
      QFileDialog::getExistingDirectory(this, "请选择下载文件保存目录", folder_->text());
  // A cancelled chooser returns an empty string, and the folder stays as it was.
  if (!chosen.isEmpty()) ApplyDownloadFolder(chosen);
}
