#pragma once

#include <QDialog>

#include "catalog/Records.h"
#include "mail/NetError.h"

class QCheckBox;
class QLineEdit;

// "帐户信息": one account's settings, proved by a connect and a login before anything is saved.
class CDlgAccountInfo : public QDialog {
  Q_OBJECT
 public:
  CDlgAccountInfo(const AccountInfo& account, QWidget* parent = nullptr);

  // Fills the host from the address ("imap." + what follows "@"), or says the address is bad.
  void AddressLeft();
  // Checks the fields, tests the login and saves; false (with a message) keeps the dialog open.
  bool Confirm();

  static constexpr const char* kConnectFailed = "连接服务器失败，请检查服务器设置是否正确";
  static constexpr const char* kLoginFailed =
      "用户登录失败，请检查用户名和密码是否正确，并确认开通IMAP服务";
  static constexpr const char* kBadAddress = "邮箱地址不正确，请重新输入";
  // What the user reads when the login test failed: the cause in words.
  static QString FailureText(NetError error);

 private:
  void Message(const QString& text);

  AccountInfo account_;
  QLineEdit* address_;
  QLineEdit* password_;
  QLineEdit* host_;
  QLineEdit* port_;
  QCheckBox* tls_;
  QCheckBox* require_tls_;
  QLineEdit* part_size_;
};
