#include "ui/AccountDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "service/ProviderPresets.h"
#include "ui/MessageBoxes.h"

namespace {

QLineEdit* Field(QWidget* parent, const char* name, const QString& text) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(name);
  return edit;
}

// The sign-in methods the dialog offers, by their names in the catalog.
struct SignInChoice {
  const char* name;
  const char* label;
};
constexpr SignInChoice kSignInChoices[] = {
    {"password", "密码或授权码"},
    {"oauth:google", "用 Google 账户登录（浏览器）"},
    {"oauth:microsoft", "用 Microsoft 账户登录（浏览器）"},
    {"xoauth2", "OAuth2 访问令牌（XOAUTH2）"},
    {"oauthbearer", "OAuth2 访问令牌（OAUTHBEARER）"},
};

// A whole number within [low, high], or false.
bool WholeNumber(const QString& text, int low, int high, int& value) {
  bool ok = false;
  value = text.trimmed().toInt(&ok);
  return ok && value >= low && value <= high;
}

}  // namespace

AccountDialog::AccountDialog(const AccountInfo& account, QWidget* parent)
    : QDialog(parent), account_(account) {
  setWindowTitle("账户信息");
  setObjectName("AccountDialog");
  if (account_.id == 0) {
    account_.port = 143;
    account_.part_size = 10;
  } else {
    AccountInfo stored;
    if (AccountService().Find(account_.user, stored).ok()) account_.pwd = stored.pwd;
  }
  address_ = Field(this, "address", QString::fromStdString(account_.user));
  sign_in_ = new QComboBox(this);
  sign_in_->setObjectName("signIn");
  for (const SignInChoice& choice : kSignInChoices) {
    sign_in_->addItem(choice.label, QString(choice.name));
  }
  const QString method =
      QString::fromStdString(account_.oauth.empty() ? account_.sign_in : "oauth:" + account_.oauth);
  // Kept as it is when the window offers no choice for it (plain, login from the command line).
  if (sign_in_->findData(method) < 0) sign_in_->addItem(method, method);
  sign_in_->setCurrentIndex(sign_in_->findData(method));
  token_command_ = Field(this, "tokenCommand", QString::fromStdString(account_.token_command));
  token_command_->setPlaceholderText("输出访问令牌的命令");
  password_ = Field(this, "password", QString::fromStdString(account_.pwd));
  password_->setEchoMode(QLineEdit::Password);
  host_ = Field(this, "host", QString::fromStdString(account_.host));
  port_ = Field(this, "port", QString::number(account_.port));
  tls_ = new QCheckBox("使用SSL加密传输", this);
  tls_->setObjectName("tls");
  tls_->setChecked(account_.ssl_flag == 1);
  // Once an account was reached over TLS it never logs in without it again.
  tls_known_ = account_.id != 0 && AccountService().RequiresTls(account_.id);
  require_tls_ = new QCheckBox("始终要求加密连接（不以明文发送密码）", this);
  require_tls_->setObjectName("requireTls");
  require_tls_->setChecked(tls_known_);
  require_tls_->setEnabled(!tls_known_);
  part_size_ = Field(this, "partSize", QString::number(account_.part_size));
  // A disk is made encrypted when its account is added; it stays so.
  encrypt_ = new QCheckBox("加密网盘（文件、文件名只有凭口令才能读取）", this);
  encrypt_->setObjectName("encrypt");
  encrypt_->setChecked(!account_.disk_key.empty());
  encrypt_->setEnabled(account_.id == 0);
  passphrase_ = Field(this, "passphrase", QString());
  passphrase_->setEchoMode(QLineEdit::Password);
  passphrase_->setPlaceholderText("其他电脑加入这个网盘时输入同一口令");
  auto* part_row = new QHBoxLayout;
  part_row->addWidget(part_size_);
  part_row->addWidget(new QLabel("MB", this));
  auto* form = new QFormLayout(this);
  form->addRow("邮箱地址:", address_);
  form->addRow("登录方式:", sign_in_);
  form->addRow("邮箱密码:", password_);
  form->addRow("令牌命令:", token_command_);
  form->addRow("IMAP服务器:", host_);
  form->addRow("IMAP端口号:", port_);
  form->addRow(QString(), tls_);
  form->addRow(QString(), require_tls_);
  form->addRow("文件分割大小:", part_row);
  form->addRow(QString(), encrypt_);
  form->addRow("加密口令:", passphrase_);
  hint_ = new QLabel(this);
  hint_->setObjectName("hint");
  hint_->setWordWrap(true);
  hint_->hide();
  form->addRow(hint_);
  busy_ = new QLabel(kChecking, this);
  busy_->setObjectName("busy");
  busy_->hide();
  form->addRow(busy_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons_->button(QDialogButtonBox::Ok)->setText("确定");
  buttons_->button(QDialogButtonBox::Cancel)->setText("取消");
  form->addRow(buttons_);
  // The dialog grows with a provider's hint instead of cutting it off.
  form->setSizeConstraint(QLayout::SetMinimumSize);
  connect(address_, &QLineEdit::editingFinished, this, &AccountDialog::AddressLeft);
  connect(tls_, &QCheckBox::toggled, this, &AccountDialog::FollowTls);
  connect(sign_in_, &QComboBox::currentIndexChanged, this, &AccountDialog::FollowSignIn);
  FollowSignIn();
  connect(encrypt_, &QCheckBox::toggled, this, &AccountDialog::FollowEncrypt);
  FollowEncrypt();
  connect(buttons_, &QDialogButtonBox::accepted, this, &AccountDialog::Confirm);
  connect(buttons_, &QDialogButtonBox::rejected, this, &AccountDialog::Cancel);
}

AccountDialog::~AccountDialog() {
  checking_ = false;  // every wait of the test ends within 0.2 s
  if (worker_.joinable()) worker_.join();
}

// The passphrase is asked for only where a new disk is to be encrypted.
void AccountDialog::FollowEncrypt() {
  passphrase_->setEnabled(account_.id == 0 && encrypt_->isChecked());
}

// The port follows the encryption while it holds the other one's default.
void AccountDialog::FollowTls(bool tls) {
  if (tls && port_->text().trimmed() == "143") port_->setText("993");
  if (!tls && port_->text().trimmed() == "993") port_->setText("143");
}

bool AccountDialog::UsesToken() const {
  bool uses_token = false;
  AccountService::SignInMethod(sign_in_->currentData().toString().toStdString(), uses_token);
  return uses_token;
}

std::string AccountDialog::OwnOAuth() const {
  const std::string method = sign_in_->currentData().toString().toStdString();
  return method.rfind("oauth:", 0) == 0 ? method.substr(6) : std::string();
}

// A token method signs in with what its command prints, the browser sign-in with neither a
// password nor a command.
void AccountDialog::FollowSignIn() {
  const bool busy = busy_->isVisible();
  password_->setEnabled(!busy && !UsesToken() && OwnOAuth().empty());
  token_command_->setEnabled(!busy && UsesToken());
}

void AccountDialog::SetBusy(bool busy) {
  for (QWidget* field : std::initializer_list<QWidget*>{address_, sign_in_, host_, port_, tls_,
                                                        require_tls_, part_size_})
    field->setEnabled(!busy);
  require_tls_->setEnabled(!busy && !tls_known_);
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(!busy);
  busy_->setText(OwnOAuth().empty() ? kChecking : kInBrowser);
  busy_->setVisible(busy);
  FollowSignIn();
  setCursor(busy ? Qt::BusyCursor : Qt::ArrowCursor);
}

void AccountDialog::Cancel() {
  checking_ = false;
  reject();
}

void AccountDialog::AddressLeft() {
  const QString address = address_->text();
  int at = address.indexOf('@');
  if (at < 0 || at == address.size() - 1) {
    MessageBoxes::Warn(this, kBadAddress);
    return;
  }
  // A known provider's own settings, and what it needs first; else the usual host name.
  const ProviderPreset* preset =
      ProviderPresets::ForAddress(address.trimmed().toStdString(), false);
  hint_->setVisible(preset != nullptr);
  if (preset == nullptr) {
    host_->setText("imap." + address.mid(at + 1));
    return;
  }
  host_->setText(QString::fromUtf8(preset->host));
  if (account_.id == 0) {
    // A provider that takes only OAuth2 signs in in the browser.
    bool uses_token = false;
    AccountService::SignInMethod(preset->sign_in, uses_token);
    const std::string provider = OAuthSignIn::ProviderForHost(preset->host);
    const std::string method =
        uses_token && !provider.empty() ? "oauth:" + provider : std::string(preset->sign_in);
    const int index = sign_in_->findData(QString::fromStdString(method));
    if (index >= 0) sign_in_->setCurrentIndex(index);
  }
  tls_->setChecked(preset->tls);
  port_->setText(QString::number(preset->port));
  hint_->setText(QString::fromUtf8(preset->hint_chinese));
  adjustSize();
}

bool AccountDialog::Confirm() {
  int port = 0, part_size = 0;
  if (!WholeNumber(port_->text(), 1, 65535, port)) {
    MessageBoxes::Warn(this, "IMAP端口号必须是 1 到 65535 之间的整数");
    return false;
  }
  if (!WholeNumber(part_size_->text(), kMinPartSizeMb, kMaxPartSizeMb, part_size)) {
    MessageBoxes::Warn(this, "文件分割大小必须是 1 到 2047 之间的整数 (MB)");
    return false;
  }
  const std::string user = address_->text().trimmed().toStdString();
  if (!AccountService::IsMailAddress(user)) {
    MessageBoxes::Warn(this, kBadAddress);
    return false;
  }
  const bool token = UsesToken();
  if (token && token_command_->text().trimmed().isEmpty()) {
    MessageBoxes::Warn(this, "OAuth2 登录需要一个输出访问令牌的命令");
    return false;
  }
  const bool encrypt = account_.id == 0 && encrypt_->isChecked();
  if (encrypt && !OwnOAuth().empty()) {
    MessageBoxes::Warn(this, "加密网盘请用密码或令牌命令登录");
    return false;
  }
  if (encrypt && passphrase_->text().isEmpty()) {
    MessageBoxes::Warn(this, "加密网盘需要一个口令");
    return false;
  }
  AccountInfo account = account_;
  account.user = user;
  account.oauth = OwnOAuth();
  if (account.oauth.empty()) {
    account.sign_in = sign_in_->currentData().toString().toStdString();
    account.pwd = token ? std::string() : password_->text().toStdString();
  } else if (account_.oauth.empty()) {
    account.sign_in = "xoauth2";
  }
  account.token_command = token ? token_command_->text().trimmed().toStdString() : std::string();
  account.host = host_->text().trimmed().toStdString();
  account.port = port;
  account.ssl_flag = tls_->isChecked() ? 1 : 0;
  account.part_size = part_size;
  tried_ = account;
  require_tls_wanted_ = require_tls_->isChecked();
  encrypt_wanted_ = encrypt;
  passphrase_wanted_ = passphrase_->text().toStdString();
  if (worker_.joinable()) worker_.join();
  checking_ = true;
  saved_ = false;
  SetBusy(true);
  worker_ = std::thread([this] {
    if (encrypt_wanted_)
      Encrypt();
    else if (tried_.oauth.empty())
      Check();
    else if (KeepsGrant())
      Prove();
    else
      SignInWithBrowser();
    const bool ok = outcome_.ok();
    QMetaObject::invokeMethod(
        this, [this, ok] { CheckEnded(ok); }, Qt::QueuedConnection);
  });
  return true;
}

// On the worker: the login test of the fields as they are.
void AccountDialog::Check() {
  outcome_ = AccountService::TestLogin(tried_, require_tls_wanted_, used_tls_, &checking_);
}

// On the worker: the login test, then the disk's key (made, or opened with the passphrase),
// which saves the account.
void AccountDialog::Encrypt() {
  outcome_ =
      AccountService().SetEncrypted(tried_, passphrase_wanted_, require_tls_wanted_, &used_tls_);
  saved_ = outcome_.ok();
}

// An account that signed in with this provider and was not revoked keeps its grant.
bool AccountDialog::KeepsGrant() const {
  return tried_.id != 0 && tried_.oauth == account_.oauth &&
         !AccountService().PasswordRefused(tried_.id);
}

// On the worker: the login test with the account's own grant, which saves the account.
void AccountDialog::Prove() {
  outcome_ = AccountService().Set(tried_, require_tls_wanted_, &used_tls_);
  saved_ = outcome_.ok();
}

// On the worker: the sign-in in the browser, then the login test with its token, which saves
// the account with the grant.
void AccountDialog::SignInWithBrowser() {
  OAuthSignIn sign_in;
  OAuthGrant grant;
  outcome_ = sign_in.Load(tried_.oauth);
  if (outcome_.ok())
    outcome_ = sign_in.WithBrowser(tried_.user, open_page, OAuthSignIn::kBrowserSeconds, grant,
                                   &checking_);
  if (!outcome_.ok()) return;
  outcome_ = AccountService().SetSignedIn(tried_, grant, require_tls_wanted_, &used_tls_);
  saved_ = outcome_.ok();
}

// Back on the GUI thread: a passed test saves the account; a failed one says why.
void AccountDialog::CheckEnded(bool ok) {
  if (worker_.joinable()) worker_.join();
  const bool cancelled = !checking_;
  checking_ = false;
  passphrase_wanted_.clear();
  SetBusy(false);
  if (cancelled) return;
  if (!ok) {
    MessageBoxes::Warn(this, FailureText(outcome_, tried_.user));
    emit checked(false);
    return;
  }
  if (!saved_ && !AccountService().Save(tried_, used_tls_ || require_tls_wanted_).ok()) {
    MessageBoxes::Fail(this, "账户没有保存：无法写入设置数据库");
    emit checked(false);
    return;
  }
  emit checked(true);
  accept();
}

QString AccountDialog::FailureText(NetError error) {
  if (error == NetError::kAuthFailed || error == NetError::kLoginRefused) return kLoginFailed;
  return QString(kConnectFailed) + "\n原因：" + NetErrorChinese(error);
}

// A refused sign-in shows the server's own words and what the provider needs beside ours.
QString AccountDialog::FailureText(const ServiceResult& outcome, const std::string& user) {
  if (outcome.code == ServiceCode::kNoClientId)
    return QString(
               "尚未设置 %1 的 OAuth2 客户端 ID：请按说明文件注册本程序，再用命令行设置一次"
               "（velquor-cli account add 地址 --oauth --client-id ID）")
        .arg(QString::fromStdString(outcome.path));
  if (outcome.code == ServiceCode::kSignIn)
    return "浏览器登录没有完成：" + QString::fromStdString(outcome.detail);
  if (outcome.code == ServiceCode::kCatalog) return "账户没有保存：无法写入设置数据库";
  if (outcome.code == ServiceCode::kAccountExists) return "该邮箱账户已经存在";
  if (outcome.code == ServiceCode::kDiskKey)
    return QString(kDiskKeyRefused) + "\n（" + QString::fromStdString(outcome.detail) + "）";
  if (outcome.code == ServiceCode::kEncryptedDisk)
    return "账户没有保存：该邮箱中是加密网盘，请勾选“加密网盘”并填写加密口令后再添加";
  QString text = FailureText(outcome.net);
  if (!outcome.detail.empty()) text += "\n服务器的回答：" + QString::fromStdString(outcome.detail);
  const bool refused =
      outcome.net == NetError::kAuthFailed || outcome.net == NetError::kLoginRefused;
  const ProviderPreset* preset = refused ? ProviderPresets::ForAddress(user, false) : nullptr;
  if (preset != nullptr) text += "\n" + QString::fromUtf8(preset->hint_chinese);
  return text;
}
