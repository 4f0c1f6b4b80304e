/*
 * Edits one account in a modal form and writes it to the catalog only after a login with the
 * entered values has worked. The constructor fills the fields from the given account, taking id 0
 * to mean a new one, and AddressLeft suggests a host once the address is entered. OK runs Confirm,
 * which checks the fields, tests the login and saves in that order, all before it returns.
 */
#include "ui/CDlgAccountInfo.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "engine/AccountCheck.h"

namespace {

// The parent owns the returned edit, so nothing here deletes it.
QLineEdit* Field(QWidget* parent, const char* name, const QString& text) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(name);
  return edit;
}

// A whole number within [low, high], or false.
bool WholeNumber(const QString& text, int low, int high, int& value) {
  // Empty text, "12a" or a number too large for int clears ok, while " 993 " passes as 993. The
  // value is written even when the result is false, so callers use it only after true.
  bool ok = false;
  value = text.trimmed().toInt(&ok);
  return ok && value >= low && value <= high;
}

}  // namespace

CDlgAccountInfo::CDlgAccountInfo(const AccountInfo& account, QWidget* parent)
    : QDialog(parent), account_(account) {
  setWindowTitle("帐户信息");
  setObjectName("CDlgAccountInfo");
  // A new account starts from port 143 and 10 MB parts. For an existing one the password is looked
  // up by address; if that fails, the one passed in stays.
  if (account_.id == 0) {
    account_.port = 143;
    account_.part_size = 10;
  } else {
    AccountInfo stored;
    if (CatalogStore(0).GetAccountByUser(account_.user, stored)) account_.pwd = stored.pwd;
  }
  address_ = Field(this, "address", QString::fromStdString(account_.user));
  password_ = Field(this, "password", QString::fromStdString(account_.pwd));
  password_->setEchoMode(QLineEdit::Password);
  host_ = Field(this, "host", QString::fromStdString(account_.host));
  port_ = Field(this, "port", QString::number(account_.port));
  tls_ = new QCheckBox("使用SSL加密传输", this);
  tls_->setObjectName("tls");
  tls_->setChecked(account_.ssl_flag == 1);
  // Once an account was reached over TLS it never logs in without it again.
  const bool tls_known =
      account_.id != 0 &&
      CatalogStore(0).GetAccountState(CatalogStore::kRequireTls, account_.id) != 0;
  require_tls_ = new QCheckBox("始终要求加密连接（不以明文发送密码）", this);
  require_tls_->setObjectName("requireTls");
  require_tls_->setChecked(tls_known);
  // A locked box still counts as checked, so Confirm goes on passing the requirement for such an
  // account.
  require_tls_->setEnabled(!tls_known);
  part_size_ = Field(this, "partSize", QString::number(account_.part_size));
  auto* part_row = new QHBoxLayout;
  part_row->addWidget(part_size_);
  part_row->addWidget(new QLabel("MB", this));
  auto* form = new QFormLayout(this);
  form->addRow("邮箱地址:", address_);
  form->addRow("邮箱密码:", password_);
  form->addRow("IMAP服务器:", host_);
  form->addRow("IMAP端口号:", port_);
  form->addRow(QString(), tls_);
  form->addRow(QString(), require_tls_);
  form->addRow("文件分割大小:", part_row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("确定");
  buttons->button(QDialogButtonBox::Cancel)->setText("取消");
  form->addRow(buttons);
  connect(address_, &QLineEdit::editingFinished, this, &CDlgAccountInfo::AddressLeft);
  // OK is not wired to accept directly, because only a true result from Confirm may close the
  // dialog.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (Confirm()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CDlgAccountInfo::Message(const QString& text) {
  QMessageBox::information(this, "Velquor", text);
}

void CDlgAccountInfo::AddressLeft() {
  const QString address = address_->text();
  int at = address.indexOf('@');
  if (at < 0 || at == address.size() - 1) {
    Message(kBadAddress);
    return;
  }
  host_->setText("imap." + address.mid(at + 1));
}

bool CDlgAccountInfo::Confirm() {
  int port = 0, part_size = 0;
  // The field checks come first, so a typing mistake is reported without any connection being
  // made.
  if (!WholeNumber(port_->text(), 1, 65535, port)) {
    Message("IMAP端口号必须是 1 到 65535 之间的整数");
    return false;
  }
  if (!WholeNumber(part_size_->text(), kMinPartSizeMb, kMaxPartSizeMb, part_size)) {
    Message("文件分割大小必须是 1 到 2047 之间的整数 (MB)");
    return false;
  }
  const std::string user = address_->text().trimmed().toStdString();
  size_t at = user.find('@');
  if (at == std::string::npos || at + 1 == user.size() || !RemoteInput::IsSafeName(user)) {
    Message(kBadAddress);
    return false;
  }
  // Working on a copy keeps the id and the fields the form does not show, and leaves account_
  // unchanged for another try after a failure.
  AccountInfo account = account_;
  account.user = user;
  account.pwd = password_->text().toStdString();
  account.host = host_->text().trimmed().toStdString();
  account.port = port;
  account.ssl_flag = tls_->isChecked() ? 1 : 0;
  account.part_size = part_size;
  const bool require_tls = require_tls_->isChecked();
  AccountCheck check;
  // Nothing has been written yet at this point, so a failed login leaves the catalog as it was.
  if (!check.Run(account, require_tls)) {
    Message(FailureText(check.error()));
    return false;
  }
  CatalogStore store(0);
  if (account.id == 0) {
    store.AddAccount(account);
  } else {
    store.UpdateAccount(account);
  }
  // This needs the same check object that ran the login, and a row to attach to, so it follows the
  // save and skips an id of 0.
  if (account.id != 0) check.RememberTls(store, account.id, require_tls);
  return true;
}

QString CDlgAccountInfo::FailureText(NetError error) {
  // Both refusals point the user to name and password; any other error is reported as a connection
  // failure with its reason on a second line.
  if (error == NetError::kAuthFailed || error == NetError::kLoginRefused) return kLoginFailed;
  return QString(kConnectFailed) + "\n原因：" + NetErrorChinese(error);
}
