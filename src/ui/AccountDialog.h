#pragma once

#include <QDialog>
#include <atomic>
#include <thread>

#include "service/AccountService.h"
#include "service/OAuthSignIn.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

// "账户信息": one account's settings, proved by a connect and a login before anything is saved.
// The login test runs on a thread of its own: the dialog shows that it is busy, stays
// responsive, and 取消 ends the test within a fraction of a second.
class AccountDialog : public QDialog {
  Q_OBJECT
 public:
  AccountDialog(const AccountInfo& account, QWidget* parent = nullptr);
  ~AccountDialog() override;

  // Fills host, port and encryption from the address (a known provider's own, with what it needs
  // shown below; else "imap." + what follows "@"), or says the address is bad.
  void AddressLeft();
  // Checks the fields and starts the login test; false (with a message) when a field is wrong.
  // The outcome comes as checked(): on success the account is saved and the dialog accepted.
  bool Confirm();
  bool busy() const { return worker_.joinable(); }
  // Shows the provider's sign-in page (the system browser when unset).
  OAuthSignIn::OpenPage open_page;

  static constexpr const char* kConnectFailed = "连接服务器失败，请检查服务器设置是否正确";
  static constexpr const char* kLoginFailed =
      "用户登录失败，请检查用户名和密码是否正确，并确认开通IMAP服务";
  static constexpr const char* kBadAddress = "邮箱地址不正确，请重新输入";
  static constexpr const char* kDiskKeyRefused =
      "无法打开加密网盘的密钥：口令不对，或者邮箱中的密钥被改动过、不属于这个网盘";
  static constexpr const char* kChecking = "正在连接服务器并验证账户，请稍候……";
  static constexpr const char* kInBrowser = "请在打开的浏览器页面中登录，完成后回到这里……";
  // What the user reads when the login test failed: the cause in words.
  static QString FailureText(NetError error);
  static QString FailureText(const ServiceResult& outcome, const std::string& user);

 signals:
  void checked(bool saved);

 private:
  void Cancel();
  void CheckEnded(bool ok);
  void SetBusy(bool busy);
  void FollowTls(bool tls);
  void FollowSignIn();
  bool UsesToken() const;
  // The provider whose sign-in in the browser the dialog uses ("" for the other methods).
  std::string OwnOAuth() const;
  void Check();
  bool KeepsGrant() const;
  void Prove();
  void SignInWithBrowser();
  void Encrypt();
  void FollowEncrypt();

  AccountInfo account_;
  AccountInfo tried_;
  bool require_tls_wanted_ = false;
  bool tls_known_ = false;  // the account was reached over TLS once: it requires TLS for good
  ServiceResult outcome_;   // of the last login test
  bool used_tls_ = false;
  bool saved_ = false;  // the browser sign-in (or the encrypted disk's key) saved the account
  bool encrypt_wanted_ = false;
  std::string passphrase_wanted_;
  std::atomic<bool> checking_{false};
  std::thread worker_;
  QLineEdit* address_;
  QComboBox* sign_in_;
  QLineEdit* password_;
  QLineEdit* token_command_;
  QLineEdit* host_;
  QLineEdit* port_;
  QCheckBox* tls_;
  QCheckBox* require_tls_;
  QLineEdit* part_size_;
  QCheckBox* encrypt_;
  QLineEdit* passphrase_;
  QLabel* busy_;
  QLabel* hint_;  // what the address's provider needs before a mail program may sign in
  QDialogButtonBox* buttons_;
};
