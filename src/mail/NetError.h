#pragma once

// Why a session with the mail server could not be had or went wrong, so that the user reads the
// cause instead of one line for every failure.
enum class NetError {
  kNone,
  kHostNotFound,
  kRefused,
  kUnreachable,
  kTimedOut,
  kCertUntrusted,
  kCertWrongHost,
  kTlsOnPlainPort,  // we spoke TLS and the server answered in plain text
  kPlainOnTlsPort,  // we spoke plain text and the server speaks TLS, or sent no greeting
  kTlsFailed,
  kTlsRequired,  // the server no longer offers TLS for an account that needs it
  kLoginDisabled,
  kAuthFailed,
  kLoginRefused,
  kNoToken,      // the account's token command or its provider gave no access token
  kSignInAgain,  // the provider no longer honours the account's sign-in
  kThrottled,    // the server asked for a pause (too many requests or bytes)
  kClosed,
  kCancelled,
  kIo,
  kProtocol,
};

// Waiting does not mend it (a certificate does not become trusted by itself): a run that waits
// for the server ends at once with the reason instead of trying again.
bool NetErrorLasts(NetError error);

// One line for the command line (English) and one for the window (Chinese).
const char* NetErrorEnglish(NetError error);
const char* NetErrorChinese(NetError error);
