#pragma once

#include <string>

#include "mail/NetError.h"

// What a flow of the disk service came to. Each front end words it in its own language; the
// core adds no text of its own beyond `detail`, which carries the outside world's words (the
// server's answer, the catalog's error) as they were given.
enum class ServiceCode {
  kOk,
  kCatalog,        // the catalog could not be read or changed
  kNoAccount,      // no account of that address (`path`)
  kAccountExists,  // an account of that address is there already (`path`)
  kConnection,     // the server could not be reached or took no login (`net` says why)
  kNoQuota,        // the server reports no storage quota for the mailbox
  kMailboxKept,    // the server kept messages it was asked to delete (`detail`: its answer)
  kUnreadable,     // a local file could not be read (`path`, `detail`: the system's reason)
  kNotFound,       // no such file or folder on the disk (`path`)
  kNoClientId,     // no OAuth2 client id is set for the provider (`path`)
  kSignIn,         // an OAuth2 sign-in did not end with tokens (`detail`: why)
  kDiskKey,        // an encrypted disk's key did not open or could not be kept (`detail`: why)
  kEncryptedDisk,  // a plain account added where the account keeps an encrypted disk
};

struct ServiceResult {
  ServiceCode code = ServiceCode::kOk;
  std::string path;
  std::string detail;
  NetError net = NetError::kNone;

  bool ok() const { return code == ServiceCode::kOk; }
  static ServiceResult Failed(ServiceCode code, std::string path = {}, std::string detail = {}) {
    return ServiceResult{code, std::move(path), std::move(detail), NetError::kNone};
  }
  // Ok, or kCatalog with the catalog's own words for why not.
  static ServiceResult Catalog(bool ok, const std::string& why) {
    return ok ? ServiceResult{} : Failed(ServiceCode::kCatalog, {}, why);
  }
  static ServiceResult Unreached(NetError net) {
    return ServiceResult{ServiceCode::kConnection, {}, {}, net};
  }
};
