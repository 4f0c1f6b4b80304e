/*
 * Maps an error value to a line of text through one constant table, and tells which errors waiting
 * cannot mend. Both languages go through the same search, so one row serves both. The pointers
 * handed out are string literals, valid for the whole run and never to be freed.
 */
#include "mail/NetError.h"

namespace {

struct Text {
  NetError error;
  const char* english;
  const char* chinese;
};

// Rows are matched by their error member, not by position, so their order is free except for
// kNone: Find falls back to row 0. A new enumerator needs a row of its own here, and the compiler
// does not ask for it.
constexpr Text kTexts[] = {
    {NetError::kNone, "no error", "没有错误"},
    {NetError::kHostNotFound, "the server's host name was not found",
     "找不到服务器地址，请检查服务器名称"},
    {NetError::kRefused, "the server refused the connection on this port",
     "服务器拒绝连接，请检查端口是否正确"},
    {NetError::kUnreachable, "the server cannot be reached from this network",
     "无法到达服务器，请检查网络连接"},
    {NetError::kTimedOut, "the server did not answer in time",
     "连接服务器超时，请检查网络或服务器设置"},
    {NetError::kCertUntrusted, "the server's certificate is not trusted",
     "服务器证书不受信任，连接已中止"},
    {NetError::kCertWrongHost, "the server's certificate is not for this host name",
     "服务器证书与服务器名称不符，连接已中止"},
    {NetError::kTlsOnPlainPort,
     "TLS was spoken to a port that expects plain IMAP; turn encryption off or use port 993",
     "该端口不支持加密连接，请取消加密或改用993端口"},
    {NetError::kPlainOnTlsPort,
     "the port expects TLS (or the server sent no greeting); turn encryption on",
     "该端口需要加密连接（或服务器没有应答），请选择加密传输"},
    {NetError::kTlsFailed, "the TLS handshake with the server failed", "与服务器建立加密连接失败"},
    {NetError::kTlsRequired, "the server no longer offers TLS; the password was not sent",
     "服务器不再提供加密连接，为保护密码已停止登录"},
    {NetError::kLoginDisabled, "the server refuses logins without TLS", "服务器不允许未加密的登录"},
    {NetError::kAuthFailed, "the server refused the user name or password",
     "邮箱地址或密码错误，请修改密码后重试"},
    {NetError::kLoginRefused, "the server refused the login", "服务器拒绝登录"},
    {NetError::kNoToken, "no access token could be had (the log says why)",
     "没有取得访问令牌（原因见日志）"},
    {NetError::kSignInAgain,
     "the provider no longer accepts this account's sign-in: sign in again (account set USER "
     "--oauth)",
     "登录授权已失效，请在账户设置中重新用浏览器登录"},
    {NetError::kThrottled,
     "the server asked to slow down; transfers go on by themselves after a pause",
     "服务器要求放慢速度，传输暂停片刻后会自动继续"},
    {NetError::kClosed, "the server closed the connection", "服务器关闭了连接"},
    {NetError::kCancelled, "stopped", "已停止"},
    {NetError::kIo, "the connection to the server failed", "与服务器的连接中断"},
    {NetError::kProtocol, "the server's answer could not be understood", "服务器的应答无法识别"},
};

// A value without a row yields the kNone row, so the result is always a valid reference.
const Text& Find(NetError error) {
  for (const Text& text : kTexts) {
    if (text.error == error) return text;
  }
  return kTexts[0];
}

}  // namespace

const char* NetErrorEnglish(NetError error) { return Find(error).english; }
const char* NetErrorChinese(NetError error) { return Find(error).chinese; }

// True for the two certificate verdicts alone; kAuthFailed and kSignInAgain, for instance, give
// false.
bool NetErrorLasts(NetError error) {
  return error == NetError::kCertUntrusted || error == NetError::kCertWrongHost;
}
